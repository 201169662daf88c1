#pragma once

#include <atomic>

// A small atomic wrapper around a 64-bit value (long long, long, unsigned long).
template <class T> class CAtomicInt64 {
  public:
    explicit CAtomicInt64(T value = T()) : m_value(value) {}

    T Get() const { return m_value.load(); }
    // Stores the value and returns the previous one.
    T Set(T value) { return m_value.exchange(value); }
    // Adds one and returns the new value.
    T Increase() { return m_value.fetch_add(1) + 1; }
    T Add(T delta) { return m_value.fetch_add(delta) + delta; }

  private:
    std::atomic<T> m_value;
};
