// Message statistics and health reporting of the session object, and the
// relay's hand-over of heartbeats to the mergers.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <rapidjson/document.h>

#include "heartbeat/HeartbeatFixture.h"
#include "host/IpcMsgInfo.h"
#include "olm/TimeUtil.h"
#include "session/NetWorkFixture.h"

namespace session_test {
namespace {

// Adds the two steps these tests repeat: bringing the statistics timer to a chosen wall time and
// collecting the reports it queued.
class MsgStatTest : public NetWorkFixture {
  protected:
    // The statistics reports queued so far (taken out of the buffer).
    std::vector<std::string> TakeReports() {
        std::vector<std::string> reports;
        __SendMessage message;
        unsigned priority = 0;
        // Empties the whole buffer, not just the reports: other messages are taken out too and
        // dropped unseen. A test that wants to look at them must do so before calling this.
        while (net->SendBufferForTest().MarkSendMessage(message, priority)) {
            if (message.strType == "T_MSG_MSG_STAT_INFO") {
                EXPECT_EQ(priority, 4u);
                reports.push_back(message.strData);
            }
            // Each marked message has to be settled as sent before the next one is marked. This is
            // what removes it, and what finally ends the loop.
            net->SendBufferForTest().UnmarkSendingMessage(priority, MESSAGE_SENT);
        }
        return reports;
    }
    // Moves the wall clock to `wallSec` minus one minute, then lets the
    // "SendMsgStat" timer fire once (at `wallSec`).
    void TickAt(int64_t wallSec) {
        time.clock().SetWallMs((wallSec - 60) * 1000);
        time.Advance(60000);
    }
    // Goes through CTimeUtil, the class that also sets the zone for tests, so results follow the
    // zone chosen by ScopedTimeZone.
    static struct tm Local(int64_t seconds) {
        struct tm out {};
        olm::CTimeUtil::ToLocalTm(seconds, out);
        return out;
    }
};

TEST_F(MsgStatTest, FramesOfTheFiveTypesAreCountedAndReportedInKeyOrder) {
    Create();
    ConnectAndLogIn();
    net->SendNetMessage("T_MSG_PROC", "{\"a\":1}", "", NET_QUEUE_PRIORITY_2, false);
    net->RunLoopOnce(100);
    ASSERT_EQ(fake.WriteCount(), 1u);
    // The statistics count the complete frame as written to the socket, not the seven payload
    // characters, so the size is taken from the recorded write.
    const std::size_t frameBytes = fake.Writes()[0].size();
    struct Case {
        const char* type;
        uint64_t bytes;
    };
    // Counted by the rest after six characters; other types not at all.
    for (const Case& c : {Case{"T_MSG_PROC", 100}, Case{"X_MSG_WARN", 7}, Case{"T_MSG_", 5},
                          Case{"T_MSG_OTHER", 9}, Case{"T_MSG_proc", 3}}) {
        // The first six characters are cut off whatever they are: X_MSG_WARN counts as WARN.
        // T_MSG_ leaves an empty rest, OTHER is not among the five types and proc differs in case,
        // so these three must leave no trace in the report.
        net->StatMsgInfoForTest(c.type, c.bytes);
    }
    // Clears the buffer, so that the report made by the tick below is the only one found.
    TakeReports();

    TickAt(net->NextStatTimeForTest());
    const std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    // All five types appear, also those with a count of zero, in alphabetical order and with the
    // numbers as strings. PROC has two packets: the frame really sent and the 100 bytes added by
    // hand.
    EXPECT_EQ(reports[0], R"([{"msg_type":"BIN_INFO","pkt_cnt":"0","bytes":"0"},)"
                          R"({"msg_type":"FILE_EVENT","pkt_cnt":"0","bytes":"0"},)"
                          R"({"msg_type":"NETSTAT","pkt_cnt":"0","bytes":"0"},)"
                          R"({"msg_type":"PROC","pkt_cnt":"2","bytes":")" +
                              std::to_string(100 + frameBytes) +
                              R"("},)"
                              R"({"msg_type":"WARN","pkt_cnt":"1","bytes":"7"}])");

    // The counts were cleared with the report.
    TickAt(net->NextStatTimeForTest());
    const std::vector<std::string> next = TakeReports();
    ASSERT_EQ(next.size(), 1u);
    // The first report held the counts 2 and 1, so neither may turn up again. A report is still
    // made although nothing was counted since.
    EXPECT_EQ(next[0].find("\"pkt_cnt\":\"1\""), std::string::npos) << next[0];
    EXPECT_EQ(next[0].find("\"pkt_cnt\":\"2\""), std::string::npos) << next[0];
}

TEST_F(MsgStatTest, TheReportFallsTomorrowBetweenOneAndTwoAndKeepsItsTimeOfDay) {
    Create();
    const int64_t now = time.clock().WallMs() / 1000;
    const int64_t first = net->NextStatTimeForTest();
    struct tm today = Local(now);
    struct tm at = Local(first);
    EXPECT_EQ(at.tm_hour, 1);
    // The day may now lie past the end of the month. mktime corrects that, turning January 32 into
    // February 1, and the -1 lets it work out daylight saving for the new day itself.
    today.tm_mday += 1;
    today.tm_isdst = -1;
    mktime(&today);
    EXPECT_EQ(at.tm_mday, today.tm_mday);
    EXPECT_GT(first, now);

    // The check one second before the due time must do nothing. The two steps after it add up to a
    // full minute, so the next check comes 59 seconds after the due time and has to report.
    TickAt(first - 1);
    EXPECT_TRUE(TakeReports().empty()) << "one second early";
    time.Advance(1000);
    time.Advance(59000); // the next minute
    EXPECT_EQ(TakeReports().size(), 1u);
    const int64_t second = net->NextStatTimeForTest();
    EXPECT_EQ(second % 86400, first % 86400);
    // With the check 59 seconds late, the next report is 86400 - 59 = 86341 seconds away. The
    // lower bound allows for up to two minutes of delay, and the upper one shows that the schedule
    // did not drift to the time of the check.
    EXPECT_GT(second - time.clock().WallMs() / 1000, 86400 - 120);
    EXPECT_LE(second - time.clock().WallMs() / 1000, 86400);
    time.Advance(60000);
    EXPECT_TRUE(TakeReports().empty());
}

// The second case starts from the schedule the first one left, so it also shows that the plan is
// usable again after a jump backwards.
TEST_F(MsgStatTest, AClockMovedByDaysGivesOneReport) {
    Create();
    const int64_t first = net->NextStatTimeForTest();
    struct Case {
        const char* name;
        int64_t moveSec;
    };
    for (const Case& c :
         {Case{"set back two days", -2 * 86400 - 3600}, Case{"set forward five days", 5 * 86400}}) {
        SCOPED_TRACE(c.name);
        const int64_t scheduled = net->NextStatTimeForTest();
        // Lands one hour before the scheduled time and then adds the jump. Set back, the clock is
        // two days and two hours short of the due time. Set forward, it is four days and 23 hours
        // past it, with several daily times skipped. Either way one report is expected.
        TickAt(scheduled - 3600 + c.moveSec);
        EXPECT_EQ(TakeReports().size(), 1u);
        const int64_t nowSec = time.clock().WallMs() / 1000;
        const int64_t next = net->NextStatTimeForTest();
        EXPECT_EQ(next % 86400, first % 86400);
        EXPECT_GT(next, nowSec);
        EXPECT_LE(next - nowSec, 2 * 86400);
        // A schedule that moved on by just one day per check would still be in the past after the
        // forward jump and would report again each minute. Five more checks would reveal that.
        for (int minute = 0; minute < 5; ++minute) {
            time.Advance(60000);
        }
        EXPECT_TRUE(TakeReports().empty()) << "no burst";
    }
}

// Runs the test in a time zone; the one before is restored afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        const char* before = getenv("TZ");
        // Kept apart from the text because a variable that is not set and one that is set to an
        // empty string are different states, and both must be restored as they were.
        m_hadZone = before != nullptr;
        // Copied before the zone is changed, since the pointer from getenv need not stay valid
        // once the environment is modified.
        m_before = m_hadZone ? before : "";
        olm::CTimeUtil::SetTimeZoneForTest(zone);
    }
    ~ScopedTimeZone() {
        olm::CTimeUtil::SetTimeZoneForTest(m_hadZone ? m_before.c_str() : nullptr);
    }
    // A copy would restore the zone a second time, possibly in the middle of another test's zone.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool m_hadZone = false;
    std::string m_before;
};

TEST_F(MsgStatTest, OneReportEachLocalDayAtItsLocalTimeInEveryZone) {
    struct Case {
        const char* what;
        const char* zone;
        int year, month, day; // local noon of this day starts the walk
        int secondOfDay;
    };
    // In seconds since local midnight this is 5400, a time that comes twice on the night the Los
    // Angeles clocks go back.
    constexpr int k0130 = 3600 + 30 * 60;
    constexpr int k0159 = 3600 + 59 * 60 + 30; // checked at 02:00:00 local
    constexpr int kDays = 4;
    // In POSIX notation the sign is reversed, so EET-2 is two hours ahead of UTC: 01:59:30 there
    // is 23:59:30 UTC, and the check follows at 00:00 on the next UTC day. The walks with a clock
    // change start two days before it, so there are ordinary days on both sides.
    const Case cases[] = {
        {"UTC", "UTC", 2026, 1, 10, k0159},
        {"east of UTC, checked after 00:00 UTC", "EET-2", 2026, 1, 10, k0159},
        {"Berlin, clocks go forward", "Europe/Berlin", 2026, 3, 27, k0159},
        {"Berlin, clocks go back, 23:59 UTC", "Europe/Berlin", 2026, 10, 23, k0159},
        {"Los Angeles, clocks go forward", "America/Los_Angeles", 2026, 3, 6, k0130},
        {"Los Angeles, 01:00-01:59 twice", "America/Los_Angeles", 2026, 10, 30, k0130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to be set before the start time is converted and the session created, because both
        // work with local time. It lives until the end of the round, after the session is gone.
        ScopedTimeZone zone(c.zone);
        struct tm start {};
        // struct tm counts years from 1900 and months from zero, so 2026 becomes 126 and January
        // becomes 0.
        start.tm_year = c.year - 1900;
        start.tm_mon = c.month - 1;
        start.tm_mday = c.day;
        start.tm_hour = 12;
        start.tm_isdst = -1;
        time.clock().SetWallMs(olm::CTimeUtil::FromLocalTm(start) * 1000);
        // A zone name the system does not know is commonly treated as UTC. The clock change cases
        // would then pass without testing anything, so an offset of zero is accepted for UTC
        // alone.
        ASSERT_EQ(start.tm_gmtoff == 0, std::string(c.zone) == "UTC") << "is tzdata installed?";
        // Comes after the clock is set, since a new session plans its first report from the
        // current time.
        Create();
        net->SetStatTimeOfDayForTest(c.secondOfDay);

        // Every minute's check for kDays days: the local day of each report.
        std::vector<int> reportDays;
        for (int minute = 0; minute < kDays * 1440; ++minute) {
            // Read before the step, because a report made during the step already replaces it with
            // the next day's time.
            const int64_t due = net->NextStatTimeForTest();
            time.Advance(60000);
            if (TakeReports().empty()) {
                continue;
            }
            const int64_t nowSec = time.clock().WallMs() / 1000;
            reportDays.push_back(Local(nowSec).tm_yday);
            const struct tm at = Local(due);
            EXPECT_EQ(at.tm_hour * 3600 + at.tm_min * 60 + at.tm_sec, c.secondOfDay)
                << "due at local " << at.tm_hour << ":" << at.tm_min;
            // Checks run once a minute, so a report may be late by less than 60 seconds but never
            // by a whole interval.
            EXPECT_LT(nowSec - due, 60);
        }
        std::vector<int> expected;
        // The walk starts at noon, when that day's report time has passed, so the first report
        // belongs to the following day. It covers 4 x 24 real hours and ends between 11:00 and
        // 13:00 local time even across a clock change, which is late enough for the fourth report.
        for (int day = 1; day <= kDays; ++day) {
            expected.push_back(Local(olm::CTimeUtil::FromLocalTm(start)).tm_yday + day);
        }
        EXPECT_EQ(reportDays, expected);
        net.reset();
    }
}

TEST_F(MsgStatTest, HealthCountersAreFetchedAndClearedTheSizesOnlyRead) {
    Create();
    // Only a buffer of 2048 payload bytes waiting.
    net->SendNetMessage("T_MSG_PROC", std::string(2048, 'x'), "", NET_QUEUE_PRIORITY_3, false);
    std::map<std::string, std::string> out;
    // The size is delivered although the call returns false: a waiting buffer alone does not count
    // as an exception, while the failed write further down makes the call return true.
    EXPECT_FALSE(net->GetExceptionInfo(out));
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"network_send_buff_size", "2048"}}));

    // A failed write (the message stays for a retry) and three bytes of a header.
    ConnectAndLogIn();
    fake.FailWrites(true);
    fake.Push("abc");
    net->RunLoopOnce(100);
    // The message is still in the send list after the failed write, with its 2048 bytes. The three
    // received bytes are too few for a header, so they stay in the receive buffer and show up as
    // its size.
    EXPECT_EQ(net->GetMonitorInfo(), "NetWork==>SendListCountSize:1,SendListLengthSize:2048,"
                                     "NetWork==>BuffEventRecvBuffSize:3");
    out.clear();
    EXPECT_TRUE(net->GetExceptionInfo(out));
    EXPECT_EQ(out["network_send_msg_fail"], "1");
    EXPECT_EQ(out["network_recv_buff_size"], "3");
    // The map is emptied before each fetch, so a key found afterwards can only come from that
    // fetch.
    out.clear();
    net->GetExceptionInfo(out);
    EXPECT_EQ(out.count("network_send_msg_fail"), 0u) << "cleared by the first fetch";
}

// Fetching a counter also clears it, so the sum of all fetched values must equal the number of
// drops. A smaller sum would mean that drops fell between reading and clearing, a larger one that
// some were delivered twice.
TEST_F(MsgStatTest, ConcurrentDropsAreNeitherLostNorCountedTwice) {
    Create();
    constexpr int kDrops = 2000;
    std::atomic<bool> done{false};
    // Needs no atomic: only the poller writes it while it runs, and the main thread touches it
    // again after the join.
    uint64_t seen = 0;
    std::thread poller([&] {
        while (!done) {
            std::map<std::string, std::string> out;
            net->GetExceptionInfo(out);
            seen += out.count("network_tx_drop") ? std::stoull(out["network_tx_drop"]) : 0;
        }
    });
    for (int i = 0; i < kDrops; ++i) {
        net->SendNetMessage("T_MSG_PROC", "x", "", NET_QUEUE_PRIORITY_2, true);
        // Drops the message just queued with the drop flag set, so each round adds exactly one to
        // the counter.
        net->SendBufferForTest().ClearQueueInDisConnect();
    }
    done = true;
    poller.join();
    std::map<std::string, std::string> out;
    // Collects what was dropped after the poller's last fetch; without this the sum could fall
    // short.
    net->GetExceptionInfo(out);
    seen += out.count("network_tx_drop") ? std::stoull(out["network_tx_drop"]) : 0;
    EXPECT_EQ(seen, static_cast<uint64_t>(kDrops));
}

TEST_F(MsgStatTest, HealthAndMonitorPollsNeverWaitForTheSessionLock) {
    Create();
    ConnectAndLogIn();
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    // A connect or a uuid request may hold the session lock for seconds.
    std::thread holder([&] {
        olm::CMutexLockUtil lock(&net->SessionLockForTest());
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    // The polls may start only once the lock is really held, or they could succeed without ever
    // meeting it.
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return held.load(); }));
    std::atomic<bool> polled{false};
    // Runs in its own thread so that a poll that does wait for the lock fails the check after five
    // seconds instead of hanging the test.
    std::thread poller([&] {
        std::map<std::string, std::string> out;
        net->GetExceptionInfo(out);
        net->GetMonitorInfo();
        polled = true;
    });
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return polled.load(); }, std::chrono::seconds(5)));
    // Must come before the joins: the holder leaves its loop only on this signal, and a poller
    // stuck on the lock could not finish either.
    release = true;
    holder.join();
    poller.join();

    // Polls beside the network loop (a data race here shows under TSan).
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        while (!done) {
            std::map<std::string, std::string> out;
            net->GetExceptionInfo(out);
            net->GetMonitorInfo();
        }
    });
    for (int i = 0; i < 200; ++i) {
        // New bytes in each pass keep the receive buffer changing while the other thread reads its
        // size.
        fake.Push("ab");
        net->RunLoopOnce(1);
    }
    done = true;
    monitor.join();
}

TEST_F(MsgStatTest, HeartbeatsReachTheMergersBeforeTheVexaFilter) {
    auto* proxy = new CMsgTransmitProxy;
    CSingleton<CMsgTransmitProxy>::SetInstanceForTest(proxy);
    auto* merged = new heartbeat_test::RecordingTransmit;
    proxy->InitProxy(merged);
    Create();

    IpcMsgInfo plugin;
    // An ordinary message from this sender would be refused by the relay. That the heartbeats
    // arrive all the same shows they are handed over before the name is checked.
    plugin.strSender = "VexaGuard";
    plugin.strType = "T_MSG_PLUGIN_HEART_GUARD";
    plugin.strData = R"({"data":{"data":{"pluginName":"guard"}}})";
    net->IpcRecvMsg(plugin);
    // Copies the sender as well, so the second heartbeat meets the same condition. Its type leads
    // to the other merger, which collects by object id.
    IpcMsgInfo pod = plugin;
    pod.strType = "T_MSG_PLUGIN_POD_HEART_GUARD";
    pod.strData = R"({"pods":[{"obj_id":"p1"}]})";
    net->IpcRecvMsg(pod);

    // No time was advanced, so both merged messages are expected right away, one for each merger.
    const std::vector<heartbeat_test::Sent> sent = merged->Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, "T_MSG_PLUGIN_HEARTS");
    EXPECT_NE(sent[0].data.find("\"guard\""), std::string::npos);
    EXPECT_EQ(sent[1].type, "T_MSG_OBJECT_HEARTS");
    EXPECT_NE(sent[1].data.find("\"p1\""), std::string::npos);
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u) << "nothing relayed as it is";
    // The session goes before the proxy it hands heartbeats to is removed.
    net.reset();
    CSingleton<CMsgTransmitProxy>::SetInstanceForTest(nullptr);
}

} // namespace
} // namespace session_test
