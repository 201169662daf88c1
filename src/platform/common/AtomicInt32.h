#pragma once

#include <atomic>

// A small atomic wrapper around a 32-bit-sized value (used with bool).
template <class T> class CAtomicInt32 {
  public:
    explicit CAtomicInt32(T value = T()) : m_value(value) {}

    T Get() const { return m_value.load(); }
    // Stores the value and returns the previous one.
    T Set(T value) { return m_value.exchange(value); }
    // Stores desired when the value equals expected; returns the previous value.
    T CompareAndSwap(T expected, T desired) {
        m_value.compare_exchange_strong(expected, desired);
        return expected;
    }

  private:
    std::atomic<T> m_value;
};
