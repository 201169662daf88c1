#pragma once

#include <mutex>

#include "common/Export.h"

namespace olm {

// A re-entrant mutex.
class OLM_API CMutexUtil {
  public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

  private:
    std::recursive_mutex m_mutex;
};

// Scope guard of CMutexUtil.
class OLM_API CMutexLockUtil {
  public:
    explicit CMutexLockUtil(CMutexUtil* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    ~CMutexLockUtil() { m_mutex->unlock(); }
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

  private:
    CMutexUtil* m_mutex;
};

} // namespace olm
