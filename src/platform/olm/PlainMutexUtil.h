#pragma once

#include <mutex>

#include "common/Export.h"
#include "olm/ThreadAnnotations.h"

namespace olm {

// A mutex that is not re-entrant (taking it twice on one thread deadlocks), for
// the locks that never nest. A condition_variable_any waits on it directly.
class OLM_API CAPABILITY("mutex") CPlainMutexUtil {
  public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  private:
    std::mutex m_mutex;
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
