#pragma once

#include <atomic>

#include "common/Export.h"

namespace olm {

// A lock that is only ever tried, never waited for.
class OLM_API CSpinLockWithSleep {
  public:
    bool try_lock() { return !m_flag.test_and_set(std::memory_order_acquire); }
    void unlock() { m_flag.clear(std::memory_order_release); }

  private:
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
};

// Tries the lock once; TryLock() tells whether it was taken. Releases on destruction.
class OLM_API CSpinTryLockUtil {
  public:
    explicit CSpinTryLockUtil(CSpinLockWithSleep* lock) : m_lock(lock), m_taken(lock->try_lock()) {}
    ~CSpinTryLockUtil() {
        if (m_taken) {
            m_lock->unlock();
        }
    }
    bool TryLock() const { return m_taken; }
    CSpinTryLockUtil(const CSpinTryLockUtil&) = delete;
    CSpinTryLockUtil& operator=(const CSpinTryLockUtil&) = delete;

  private:
    CSpinLockWithSleep* m_lock;
    bool m_taken;
};

} // namespace olm
