/*
 * Checks the time helpers, which read a replaceable clock, so a manual clock can fix or advance
 * the time. Tests install it for a scope or by hand and compare the helpers' results with its
 * values.
 */
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "olm/Clock.h"
#include "olm/GetTickClock.h"
#include "olm/TimeUtil.h"
#include "support/ManualClock.h"

namespace {

TEST(Clock, SystemClockUnlessOneIsInstalled) {
    // Whole seconds scaled to milliseconds, so this is at or before the wall time read next; the
    // upper bound allows 5 s.
    const int64_t before = static_cast<int64_t>(time(nullptr)) * 1000;
    const int64_t wall = olm::Clock().WallMs();
    EXPECT_GE(wall, before);
    EXPECT_LT(wall, before + 5000);
    {
        tarvo_test::ManualClock manual;
        // Declared after the manual clock, so it is destroyed first and the clock is uninstalled
        // while it still exists.
        tarvo_test::ScopedClock install(manual);
        EXPECT_EQ(olm::Clock().WallMs(), tarvo_test::ManualClock::kDefaultWallMs);
    }
    EXPECT_GE(olm::Clock().WallMs(), before);
}

TEST(Clock, SafeToReadWhileAnotherThreadInstallsAndRestores) {
    tarvo_test::ManualClock manual;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            ASSERT_GT(olm::Clock().TickMs(), 0);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        olm::SetClockForTest(i % 2 == 0 ? &manual : nullptr);
    }
    // The reader may still hold the manual clock for a moment, so that clock must live until the
    // join.
    olm::SetClockForTest(nullptr);
    done = true;
    reader.join();
}

TEST(TimeUtil, ReadsTheClockSeam) {
    tarvo_test::ManualClock clock;
    clock.SetWallMs(1700000000999);
    tarvo_test::ScopedClock install(clock);
    // The 999 ms are dropped, not rounded up to the next second.
    EXPECT_EQ(olm::CTimeUtil::GetCurrentDataTime(), 1700000000);
    EXPECT_EQ(olm::CTimeUtil::GetMsTime(), 1700000000999);
    struct tm now {};
    ASSERT_TRUE(olm::CTimeUtil::GetCurrentDetailTm(now));
    EXPECT_EQ(now.tm_sec, 20); // 22:13:20 UTC; no time zone shifts seconds
}

TEST(TimeUtil, FormatsWithStrftimeIncludingLongResults) {
    const olm::CTimeUtil t(1700000000); // mid-November: the year is the same in every zone
    EXPECT_EQ(t.ToString("%Y/%S"), "2023/20");
    EXPECT_EQ(t.ToString(""), "");
    std::string longFormat;
    for (int i = 0; i < 100; ++i) {
        longFormat += "%Y";
    }
    // One hundred four-digit years make 400 characters, twice the length of the format itself.
    EXPECT_EQ(t.ToString(longFormat).size(), 400u);
}

TEST(GetTickClock, FollowsTheTickAndMonotonicClocks) {
    tarvo_test::ManualClock clock;
    clock.SetMonotonicMs(777);
    tarvo_test::ScopedClock install(clock);
    olm::CGetTickClock* tick = CSingleton<olm::CGetTickClock>::NewInstance();
    EXPECT_EQ(tick->GetClock(), tarvo_test::ManualClock::kDefaultTickMs);
    clock.Advance(1500);
    EXPECT_EQ(tick->GetClock(), tarvo_test::ManualClock::kDefaultTickMs + 1500);
    // Advance moved the monotonic time as well, from 777 to 2277, although only the tick was read
    // before.
    EXPECT_EQ(olm::CGetTickClock::GetOsClock(), 777 + 1500);
    CSingleton<olm::CGetTickClock>::RemoveInstance();
}

} // namespace
