#pragma once

#include <mutex>

#include "common/Export.h"
#include "olm/LockOrder.h"
#include "olm/ThreadAnnotations.h"

namespace olm {

// A re-entrant mutex. A ranked one has its order (and, unless allowed, its
// re-entry) checked in debug builds (olm/LockOrder.h).
class OLM_API CAPABILITY("mutex") CMutexUtil {
  public:
    CMutexUtil() = default;
    CMutexUtil(LockRank rank, LockReentry reentry) : m_rank(rank), m_reentry(reentry) {}

    void lock() ACQUIRE() {
        CLockOrder::WillLock(this, m_rank, m_reentry);
        m_mutex.lock();
    }
    void unlock() RELEASE() {
        CLockOrder::WillUnlock(this, m_rank);
        m_mutex.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        return CLockOrder::TryLocked(m_mutex.try_lock(), this, m_rank, m_reentry);
    }
    // Where the caller holds the lock without the analysis seeing it (a callback
    // from inside a locked call); checked in debug builds when ranked.
    void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
        if (m_rank != LockRank::kUnranked) {
            CLockOrder::AssertHeld(this, m_rank);
        }
#endif
    }

  private:
    std::recursive_mutex m_mutex;
    const LockRank m_rank = LockRank::kUnranked;
    const LockReentry m_reentry = LockReentry::kAllowed;
};

// Scope guard of CMutexUtil.
class OLM_API SCOPED_CAPABILITY CMutexLockUtil {
  public:
    explicit CMutexLockUtil(CMutexUtil* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->lock(); }
    ~CMutexLockUtil() RELEASE() { m_mutex->unlock(); }
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

  private:
    CMutexUtil* m_mutex;
};

} // namespace olm
