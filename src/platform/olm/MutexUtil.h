/*
 * Wraps a recursive mutex and a scope guard that holds it from construction to destruction, both
 * annotated for Clang's lock analysis.
 */
#pragma once

#include <mutex>

#include "common/Export.h"
#include "olm/ThreadAnnotations.h"

namespace olm {

// A re-entrant mutex.
class OLM_API CAPABILITY("mutex") CMutexUtil {
  public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  private:
    // The owning thread may lock again, but other threads get in only after as many unlocks as
    // locks.
    std::recursive_mutex m_mutex;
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
