/*
 * Wraps a shared mutex with two scope guards: one admits concurrent readers, the other gives a
 * single writer exclusive access. Each guard locks in its constructor and unlocks in its
 * destructor, and keeps only a pointer, so the lock must outlive it.
 */
#pragma once

#include <shared_mutex>

#include "common/Export.h"
#include "olm/ThreadAnnotations.h"

namespace olm {

// A reader-writer lock, taken shared by CReadLockUtil and exclusive by CWriteLockUtil.
class OLM_API CAPABILITY("mutex") CReadWriteLockUtil {
  public:
    void lock_shared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_mutex.unlock_shared(); }
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

  private:
    // Not re-entrant in either mode: a thread holding a read guard must drop it before taking a
    // write guard.
    std::shared_mutex m_mutex;
};

class OLM_API SCOPED_CAPABILITY CReadLockUtil {
  public:
    explicit CReadLockUtil(CReadWriteLockUtil* lock) ACQUIRE_SHARED(lock) : m_lock(lock) {
        m_lock->lock_shared();
    }
    ~CReadLockUtil() RELEASE() { m_lock->unlock_shared(); }
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

  private:
    CReadWriteLockUtil* m_lock;
};

class OLM_API SCOPED_CAPABILITY CWriteLockUtil {
  public:
    explicit CWriteLockUtil(CReadWriteLockUtil* lock) ACQUIRE(lock) : m_lock(lock) {
        m_lock->lock();
    }
    ~CWriteLockUtil() RELEASE() { m_lock->unlock(); }
    CWriteLockUtil(const CWriteLockUtil&) = delete;
    CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

  private:
    CReadWriteLockUtil* m_lock;
};

} // namespace olm
