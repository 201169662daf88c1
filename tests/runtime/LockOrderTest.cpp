// The debug builds' lock-order check: a lock taken out of rank order, or taken
// again where re-entry is refused, is reported; every other sequence passes.
#include "olm/LockOrder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olm/MutexUtil.h"
#include "olm/PlainMutexUtil.h"

namespace {

using olm::CLockOrder;
using olm::LockRank;
using olm::LockReentry;

// Record() is handed over as a plain function with no context argument, so its reports go to this
// one shared list. Being a local static, the list is built on first use.
std::vector<std::string>& Reports() {
    static std::vector<std::string> reports;
    return reports;
}

void Record(const char* report) {
    Reports().emplace_back(report);
}

// Sends reports to Record() for the length of one test, then puts the earlier handler back.
// Without a test handler a report ends the process, as the death test below shows.
class LockOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Reports().clear();
        previous = CLockOrder::SetHandlerForTest(&Record);
    }
    void TearDown() override { CLockOrder::SetHandlerForTest(previous); }

    CLockOrder::Handler previous = nullptr;
};

// Describes one Acquire() call. Repeating an index means taking the same lock again, while two
// indexes mean two locks even when their ranks are equal.
struct Step {
    int lock; // an index into the case's locks: distinct addresses
    LockRank rank;
    LockReentry reentry;
    // False stands for a try_lock, which gives up instead of waiting.
    bool blocking;
};

struct Case {
    const char* name;
    std::vector<Step> steps; // taken in turn, released in reverse at the end
    const char* report;      // the one report expected, or nullptr for none
};

constexpr auto kAllowed = LockReentry::kAllowed;
constexpr auto kRefused = LockReentry::kRefused;

TEST_F(LockOrderTest, ALockOutOfRankOrderOrTakenAgainIsReportedAndNothingElse) {
    // Spool, session, buffer, status listener, status is the order that passes. A kAllowed lock
    // may be taken again even under a later one, since its holder does not wait for itself. A take
    // that does not block may break the rank order, but not re-enter a kRefused lock.
    const Case cases[] = {
        {"the documented order",
         {{0, LockRank::kSpool, kRefused, true},
          {1, LockRank::kSession, kRefused, true},
          {2, LockRank::kBuffer, kAllowed, true},
          {3, LockRank::kStatusListener, kRefused, true},
          {4, LockRank::kStatus, kRefused, true}},
         nullptr},
        {"buffer before session",
         {{0, LockRank::kBuffer, kAllowed, true}, {1, LockRank::kSession, kRefused, true}},
         "the session lock taken while holding the buffer lock"},
        {"spool under the session lock",
         {{0, LockRank::kSession, kRefused, true}, {1, LockRank::kSpool, kRefused, true}},
         "the spool lock taken while holding the session lock"},
        {"listener under the status lock",
         {{0, LockRank::kStatus, kRefused, true}, {1, LockRank::kStatusListener, kRefused, true}},
         "the status listener lock taken while holding the status lock"},
        {"two locks of one rank",
         {{0, LockRank::kBuffer, kAllowed, true}, {1, LockRank::kBuffer, kAllowed, true}},
         "the buffer lock taken while holding the buffer lock"},
        {"the session lock re-entered",
         {{0, LockRank::kSession, kRefused, true},
          {1, LockRank::kBuffer, kAllowed, true},
          {0, LockRank::kSession, kRefused, true}},
         "the session lock taken again by the thread holding it"},
        {"a re-entrant lock taken again under a later one",
         {{0, LockRank::kBuffer, kAllowed, true},
          {1, LockRank::kStatus, kRefused, true},
          {0, LockRank::kBuffer, kAllowed, true}},
         nullptr},
        {"a try_lock out of order cannot deadlock",
         {{0, LockRank::kStatus, kRefused, true}, {1, LockRank::kSession, kRefused, false}},
         nullptr},
        {"a try_lock of a lock refusing re-entry",
         {{0, LockRank::kSession, kRefused, true}, {0, LockRank::kSession, kRefused, false}},
         "the session lock taken again by the thread holding it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports().clear();
        // Lends addresses that stand for the locks. The indexes in the cases run from 0 to 4; a
        // case with more locks needs a larger array.
        char locks[5];
        for (const Step& step : c.steps) {
            CLockOrder::Acquire(&locks[step.lock], step.rank, step.reentry, step.blocking);
        }
        // Steps that drew a report are released too, and a lock taken twice is released twice, so
        // that each Acquire() has its Release().
        for (auto step = c.steps.rbegin(); step != c.steps.rend(); ++step) {
            CLockOrder::Release(&locks[step->lock]);
        }
        if (c.report == nullptr) {
            // The message is built only when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(Reports().empty()) << Reports().front();
        } else {
            // Comparing the whole list also catches a second, unwanted report.
            EXPECT_EQ(Reports(), std::vector<std::string>{c.report});
        }
        // Everything taken was released: the thread holds nothing ranked.
        Reports().clear();
        // Spool comes first in the order, so taking it while a lock from the case still counted as
        // held would be reported.
        CLockOrder::Acquire(&locks[0], LockRank::kSpool, kRefused, true);
        CLockOrder::Release(&locks[0]);
        EXPECT_TRUE(Reports().empty()) << "left held: " << Reports().front();
    }
}

TEST_F(LockOrderTest, AReleasedLockNoLongerCountsAndAssertHeldSeesOnlyHeldOnes) {
    char session = 0, buffer = 0;
    CLockOrder::Acquire(&buffer, LockRank::kBuffer, kAllowed, true);
    CLockOrder::Acquire(&buffer, LockRank::kBuffer, kAllowed, true);
    CLockOrder::Release(&buffer);
    // Two takes and one release leave the buffer lock held once; a release that forgot it entirely
    // would be reported here.
    CLockOrder::AssertHeld(&buffer, LockRank::kBuffer);
    EXPECT_TRUE(Reports().empty()) << "held once more than released";
    CLockOrder::Release(&buffer);
    // Session ranks before buffer, so this take also proves that the second release let the buffer
    // lock go.
    CLockOrder::Acquire(&session, LockRank::kSession, kRefused, true);
    CLockOrder::AssertHeld(&session, LockRank::kSession);
    EXPECT_TRUE(Reports().empty()) << Reports().front();
    CLockOrder::Release(&session);
    CLockOrder::AssertHeld(&session, LockRank::kSession);
    EXPECT_EQ(Reports(), std::vector<std::string>{"the session lock is not held by this thread"});
}

// Uses no fixture, so Record() is not installed and the second Acquire() meets the default
// handling.
TEST(LockOrderDeathTest, AReportEndsTheProcessUnlessATestTakesIt) {
    // The threadsafe style starts the test binary afresh for the dying statement instead of just
    // forking, so other threads in this process cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char session = 0;
    EXPECT_DEATH(
        {
            CLockOrder::Acquire(&session, LockRank::kSession, kRefused, true);
            CLockOrder::Acquire(&session, LockRank::kSession, kRefused, true);
        },
        "lock order: the session lock taken again by the thread holding it");
}

// The mutex types call the check only in debug builds.
TEST_F(LockOrderTest, RankedMutexesReportInDebugBuilds) {
#ifdef NDEBUG
    // Returns from the test, so the code below is compiled in such a build but not run.
    GTEST_SKIP() << "built with NDEBUG: the mutexes do not check";
#endif
    olm::CMutexUtil session{LockRank::kSession, kRefused};
    olm::CPlainMutexUtil status{LockRank::kStatus};
    {
        olm::CMutexLockUtil outer(&session);
        // Record() merely notes the report and returns, so this second take has to succeed for the
        // test to go on.
        olm::CMutexLockUtil inner(&session);
    }
    {
        olm::CPlainMutexLockUtil leaf(&status);
        // Status ranks last, so this take draws the second report. The session lock is held all
        // the same, and the AssertHeld() that follows adds none.
        olm::CMutexLockUtil wrong(&session);
        session.AssertHeld();
    }
    // Both scopes have released the lock by now, which gives the third report.
    session.AssertHeld();
    EXPECT_EQ(Reports(),
              (std::vector<std::string>{"the session lock taken again by the thread holding it",
                                        "the session lock taken while holding the status lock",
                                        "the session lock is not held by this thread"}));
}

} // namespace
