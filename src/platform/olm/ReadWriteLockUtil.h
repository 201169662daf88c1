#pragma once

#include <shared_mutex>

#include "common/Export.h"

namespace olm {

// A reader-writer lock, taken shared by CReadLockUtil and exclusive by CWriteLockUtil.
class OLM_API CReadWriteLockUtil {
  public:
    void lock_shared() { m_mutex.lock_shared(); }
    void unlock_shared() { m_mutex.unlock_shared(); }
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

  private:
    std::shared_mutex m_mutex;
};

class OLM_API CReadLockUtil {
  public:
    explicit CReadLockUtil(CReadWriteLockUtil* lock) : m_lock(lock) { m_lock->lock_shared(); }
    ~CReadLockUtil() { m_lock->unlock_shared(); }
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

  private:
    CReadWriteLockUtil* m_lock;
};

class OLM_API CWriteLockUtil {
  public:
    explicit CWriteLockUtil(CReadWriteLockUtil* lock) : m_lock(lock) { m_lock->lock(); }
    ~CWriteLockUtil() { m_lock->unlock(); }
    CWriteLockUtil(const CWriteLockUtil&) = delete;
    CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

  private:
    CReadWriteLockUtil* m_lock;
};

} // namespace olm
