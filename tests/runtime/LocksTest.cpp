/*
 * Checks a mutex that its owner may take again while other threads are kept out, and a spin lock
 * whose guard releases only what it took itself.
 */
#include <future>

#include <gtest/gtest.h>

#include "olm/MutexUtil.h"
#include "olm/SpinLockWithSleep.h"

namespace {

// Probes from a second thread, since the owner's own try_lock would succeed on a re-entrant mutex.
// The unlock happens on the thread that took the lock.
bool TryLockFromAnotherThread(olm::CMutexUtil& mutex) {
    return std::async(std::launch::async,
                      [&] {
                          const bool taken = mutex.try_lock();
                          if (taken) {
                              mutex.unlock();
                          }
                          return taken;
                      })
        .get();
}

TEST(Locks, MutexIsReentrantAndExclusive) {
    olm::CMutexUtil mutex;
    {
        olm::CMutexLockUtil outer(&mutex);
        olm::CMutexLockUtil inner(&mutex); // same thread: no deadlock
        EXPECT_FALSE(TryLockFromAnotherThread(mutex));
    }
    EXPECT_TRUE(TryLockFromAnotherThread(mutex));
}

TEST(Locks, SpinTryLockIsTakenOnceAndReleasedByItsGuard) {
    olm::CSpinLockWithSleep lock;
    {
        olm::CSpinTryLockUtil first(&lock);
        olm::CSpinTryLockUtil second(&lock);
        EXPECT_TRUE(first.TryLock());
        EXPECT_FALSE(second.TryLock());
    } // `second` must not release what it never took
    // Succeeds only if `first` gave the lock back at the end of its block.
    olm::CSpinTryLockUtil again(&lock);
    EXPECT_TRUE(again.TryLock());
}

} // namespace
