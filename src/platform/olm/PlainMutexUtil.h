#pragma once

#include <mutex>

#include "common/Export.h"
#include "olm/LockOrder.h"
#include "olm/ThreadAnnotations.h"

namespace olm {

// A mutex that is not re-entrant (taking it twice on one thread deadlocks), for
// the locks that never nest. A condition_variable_any waits on it directly. A
// ranked one has its order checked in debug builds (olm/LockOrder.h), and a
// second lock by its holder is reported instead of deadlocking.
class OLM_API CAPABILITY("mutex") CPlainMutexUtil {
  public:
    CPlainMutexUtil() = default;
    explicit CPlainMutexUtil(LockRank rank) : m_rank(rank) {}

    void lock() ACQUIRE() {
        CLockOrder::WillLock(this, m_rank, LockReentry::kRefused);
        m_mutex.lock();
    }
    void unlock() RELEASE() {
        CLockOrder::WillUnlock(this, m_rank);
        m_mutex.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        return CLockOrder::TryLocked(m_mutex.try_lock(), this, m_rank, LockReentry::kRefused);
    }

  private:
    std::mutex m_mutex;
    const LockRank m_rank = LockRank::kUnranked;
};

// Scope guard of CPlainMutexUtil.
class OLM_API SCOPED_CAPABILITY CPlainMutexLockUtil {
  public:
    explicit CPlainMutexLockUtil(CPlainMutexUtil* mutex) ACQUIRE(mutex) : m_mutex(mutex) {
        m_mutex->lock();
    }
    ~CPlainMutexLockUtil() RELEASE() { m_mutex->unlock(); }
    CPlainMutexLockUtil(const CPlainMutexLockUtil&) = delete;
    CPlainMutexLockUtil& operator=(const CPlainMutexLockUtil&) = delete;

  private:
    CPlainMutexUtil* m_mutex;
};

} // namespace olm
