#pragma once

#include <cstdint>

#include "common/Export.h"

namespace olm {

// The ranks of the locks whose order is checked at run time, in the order they
// are taken (docs/architecture.md): a thread holding a ranked lock takes another
// only of a higher rank. Unranked locks are not checked.
enum class LockRank : uint8_t {
    kUnranked = 0,
    kSpool = 10,          // the send spool's lock: never under the session lock
    kSession = 20,        // the session lock
    kBuffer = 30,         // the send buffer's lock
    kStatusListener = 40, // the status record's listener lock
    kStatus = 50,         // the status record's lock: a leaf
};

// Whether the thread holding a ranked lock may take it again.
enum class LockReentry : uint8_t { kRefused, kAllowed };

// The debug builds' lock-order check, called by the ranked mutexes (olm/MutexUtil.h,
// olm/PlainMutexUtil.h) only when NDEBUG is not defined. Each thread records the
// ranked locks it holds; taking a lock of a rank not above every one held, or
// taking again a lock that refuses re-entry, is reported: on stderr, then abort.
class OLM_API CLockOrder {
  public:
    // Before a blocking lock (order and re-entry checked) or after a try_lock that
    // succeeded (re-entry checked: a try_lock cannot deadlock).
    static void Acquire(const void* lock, LockRank rank, LockReentry reentry, bool blocking);
    static void Release(const void* lock);
    // Reported unless this thread holds `lock`.
    static void AssertHeld(const void* lock, LockRank rank);

    // A report goes to `handler` instead of aborting the process (nullptr: abort
    // again); returns the handler it replaces.
    using Handler = void (*)(const char* report);
    static Handler SetHandlerForTest(Handler handler);

    // The mutexes' calls: nothing for an unranked lock or in a release build.
    static void WillLock([[maybe_unused]] const void* lock, [[maybe_unused]] LockRank rank,
                         [[maybe_unused]] LockReentry reentry) {
#ifndef NDEBUG
        if (rank != LockRank::kUnranked) {
            Acquire(lock, rank, reentry, true);
        }
#endif
    }
    static bool TryLocked(bool taken, [[maybe_unused]] const void* lock,
                          [[maybe_unused]] LockRank rank, [[maybe_unused]] LockReentry reentry) {
#ifndef NDEBUG
        if (taken && rank != LockRank::kUnranked) {
            Acquire(lock, rank, reentry, false);
        }
#endif
        return taken;
    }
    static void WillUnlock([[maybe_unused]] const void* lock, [[maybe_unused]] LockRank rank) {
#ifndef NDEBUG
        if (rank != LockRank::kUnranked) {
            Release(lock);
        }
#endif
    }
};

} // namespace olm
