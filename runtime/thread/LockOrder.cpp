/*
 * Keeps a per-thread table of the ranked locks a thread holds and reports when one is taken out of
 * order. Acquire checks a new lock against the table and then records it, Release takes it out
 * again, and AssertHeld only looks it up. The table is thread-local, so it needs no lock; the
 * report handler alone is shared, and is atomic. Without a handler a report aborts the process;
 * with one, the call carries on after it.
 */
#include "olm/LockOrder.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace olm {
namespace {

struct HeldLock {
    const void* lock;
    LockRank rank;
    unsigned depth; // times taken: only a lock allowing re-entry goes above 1
};

// More ranked locks than one thread ever holds at once.
constexpr int kMaxHeld = 16;

struct HeldLocks {
    HeldLock locks[kMaxHeld];
    int count = 0;
};

thread_local HeldLocks t_held;

std::atomic<CLockOrder::Handler> g_handler{nullptr};

const char* RankName(LockRank rank) {
    switch (rank) {
    case LockRank::kSpool:
        return "spool lock";
    case LockRank::kSession:
        return "session lock";
    case LockRank::kBuffer:
        return "buffer lock";
    case LockRank::kStatusListener:
        return "status listener lock";
    case LockRank::kStatus:
        return "status lock";
    case LockRank::kUnranked:
        break;
    }
    return "unranked lock";
}

// Written without the runtime's logger, which takes locks of its own.
void Report(const std::string& report) {
    if (CLockOrder::Handler handler = g_handler.load()) {
        handler(report.c_str());
        return;
    }
    std::fprintf(stderr, "lock order: %s\n", report.c_str());
    std::abort();
}

// Searches from the newest entry back, as the lock asked for is usually a recent one. The pointer
// is good only until Release shifts the entries.
HeldLock* Find(const void* lock) {
    for (int i = t_held.count - 1; i >= 0; --i) {
        if (t_held.locks[i].lock == lock) {
            return &t_held.locks[i];
        }
    }
    return nullptr;
}

} // namespace

void CLockOrder::Acquire(const void* lock, LockRank rank, LockReentry reentry, bool blocking) {
    if (HeldLock* held = Find(lock)) {
        if (reentry == LockReentry::kRefused) {
            Report(std::string("the ") + RankName(rank) + " taken again by the thread holding it");
        }
        ++held->depth;
        return;
    }
    // Ranks must rise strictly, so holding an equal rank is reported too. A non-blocking attempt
    // skips this check but is still recorded, so the table may be out of rank order and every
    // entry has to be compared.
    for (int i = 0; blocking && i < t_held.count; ++i) {
        if (t_held.locks[i].rank >= rank) {
            Report(std::string("the ") + RankName(rank) + " taken while holding the " +
                   RankName(t_held.locks[i].rank));
            break;
        }
    }
    if (t_held.count == kMaxHeld) {
        Report(std::string("the ") + RankName(rank) + " taken while holding too many ranked locks");
        return;
    }
    t_held.locks[t_held.count++] = HeldLock{lock, rank, 1};
}

void CLockOrder::Release(const void* lock) {
    HeldLock* held = Find(lock);
    // A lock taken twice has depth 2: the first release leaves 1 and keeps the entry, the second
    // reaches 0 and removes it. A lock that was not recorded, as when the table was full, is
    // ignored.
    if (held == nullptr || --held->depth > 0) {
        return;
    }
    HeldLock* const end = t_held.locks + t_held.count;
    // Locks may be released in any order, so later entries move down to close the gap.
    for (HeldLock* next = held + 1; next != end; ++held, ++next) {
        *held = *next;
    }
    --t_held.count;
}

void CLockOrder::AssertHeld(const void* lock, LockRank rank) {
    if (Find(lock) == nullptr) {
        Report(std::string("the ") + RankName(rank) + " is not held by this thread");
    }
}

CLockOrder::Handler CLockOrder::SetHandlerForTest(Handler handler) {
    return g_handler.exchange(handler);
}

} // namespace olm
