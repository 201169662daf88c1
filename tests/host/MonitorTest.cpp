/*
 * Drives the monitor and the metrics interface directly, with small fakes registered as callbacks.
 * A manual clock, put in scope before the monitor is built, lets threads fall silent without real
 * waiting. Both tests then take their callback away and check that it contributes nothing more.
 */
#include "host/Monitor.h"

#include <gtest/gtest.h>

#include "host/MtIntf.h"
#include "support/ManualClock.h"

namespace {

class TextPoint : public IMonitorInfo {
  public:
    std::string GetMonitorInfo() override { return "queue=3"; }
};

TEST(Monitor, ReportsTextsAndThreadsSilentBeyondTheirTimeout) {
    tarvo_test::ManualClock clock;
    tarvo_test::ScopedClock scope(clock);
    CMonitor monitor;
    TextPoint point;
    monitor.AddMonitorPoint(&point);
    monitor.SetThreadHeartbeat(11, "Network", 1800);
    monitor.SetThreadHeartbeat(12, "Protocol", 60);

    clock.Advance(60 * 1000);
    EXPECT_TRUE(monitor.StalledThreads().empty());
    clock.Advance(1000);
    // With a 60 s limit the thread still counts as alive at exactly 60 s and is reported at 61 s;
    // Network has 1800 s to spare.
    EXPECT_EQ(monitor.StalledThreads(), std::vector<std::string>{"Protocol(12) silent 61s"});
    monitor.SetThreadHeartbeat(12, "Protocol", 60);
    EXPECT_TRUE(monitor.StalledThreads().empty());

    EXPECT_EQ(monitor.CollectMonitorTexts(), std::vector<std::string>{"queue=3"});
    monitor.RemoveMonitorPoint(&point);
    EXPECT_TRUE(monitor.CollectMonitorTexts().empty());
}

class CountingSource : public IMtInfo {
  public:
    bool GetExceptionInfo(std::map<std::string, std::string>& out) override {
        out["recv_err"] = std::to_string(++polls);
        return true;
    }
    int polls = 0;
};

TEST(MtIntf, CollectsSourcesCountersAndCommonErrors) {
    CMtIntf mt;
    CountingSource source;
    mt.RegMtInfoCallback(&source);
    mt.AddExceptonInfo("send_fail", 2, false, false);
    mt.AddExceptonInfo("send_fail", 3, true, true);
    mt.AddCommonError(TARVO_COMMON_ERROR_META_SN_DIFFERS);

    const auto collected = mt.Collect();
    EXPECT_EQ(collected.at("recv_err"), "1");
    // Counts under one name add up, 2 + 3 = 5, although the flags differ.
    EXPECT_EQ(collected.at("send_fail"), "5");
    EXPECT_EQ(collected.at("common_error_5"), "1");
    mt.UnRegMtInfoCallback(&source);
    EXPECT_EQ(mt.Collect().count("recv_err"), 0u);
    // Still 1 from the first Collect: the second did not poll the removed source.
    EXPECT_EQ(source.polls, 1);
}

} // namespace
