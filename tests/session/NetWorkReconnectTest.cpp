// The reconnect schedule, the silent-server check and the periodic login, driven by
// the manual clock and the loop count.
#include <functional>
#include <string>
#include <vector>

#include "session/NetWorkFixture.h"

namespace session_test {
namespace {

using Seconds = std::vector<int>;
using olm::CTcpClientSession;

class NetWorkReconnectTest : public NetWorkFixture {
  protected:
    // Starts the session with the reconnect delay R and runs the "ReConnect" timer
    // for `seconds`, calling `afterTick` after every second. Returns the gaps in
    // seconds between consecutive connect attempts, the first counted from Start.
    Seconds RunReconnectTimer(uint32_t delaySec, int seconds,
                              const std::function<void()>& afterTick) {
        EXPECT_TRUE(net->Start());
        net->JoinFirstConnectForTest();
        net->SetReconnectDelayForTest(delaySec);
        afterTick();
        Seconds gaps;
        std::size_t attempts = fake.ConnectAttempts().size();
        int last = 0;
        for (int second = 1; second <= seconds; ++second) {
            time.Advance(1000);
            if (fake.ConnectAttempts().size() != attempts) {
                attempts = fake.ConnectAttempts().size();
                gaps.push_back(second - last);
                last = second;
            }
            afterTick();
        }
        return gaps;
    }

    // The server accepts and closes at once: noticed by the next loop pass.
    void CloseIfConnected() {
        if (net->IsConnect()) {
            fake.PushClose();
            net->RunLoopOnce(100);
            ASSERT_FALSE(net->IsConnect());
        }
    }

    void ReceiveOneMessage() {
        fake.Push(ServerFrame(PlainEnvelope("T_MSG_HELLO")));
        net->RunLoopOnce(100);
        ASSERT_EQ(net->RecvMsgCountForTest(), 1u);
    }
};

TEST_F(NetWorkReconnectTest, AfterAnOrdinaryLossAttemptsComeAboutRPlusTwoSecondsApart) {
    Create();
    fake.SetDefaultConnectResult(false);
    EXPECT_EQ(RunReconnectTimer(60, 130, [] {}), (Seconds{62, 62}));
}

TEST_F(NetWorkReconnectTest, AServerThatClosesAtOnceGetsQuickReconnectsUntilTheSlowRulesCutIn) {
    struct Case {
        uint32_t delaySec;
        int seconds;
        Seconds gaps;
    };
    const Case cases[] = {
        // The 64-second wait is cut by the delay rule, which starts the quick count again.
        {60, 126, {1, 2, 4, 8, 16, 32, 62, 1}},
        // Seven quick reconnects, then only the delay rule.
        {119, 248, {1, 2, 4, 8, 16, 32, 64, 121}},
    };
    for (const Case& c : cases) {
        Create();
        EXPECT_EQ(RunReconnectTimer(c.delaySec, c.seconds, [this] { CloseIfConnected(); }), c.gaps)
            << "R = " << c.delaySec;
        net.reset();
        CNetWork::ResetProcessStateForTest();
    }
}

TEST_F(NetWorkReconnectTest, ALossAfterAMessageWasReceivedIsNotPassive) {
    Create();
    bool dropped = false;
    const Seconds gaps = RunReconnectTimer(60, 70, [&] {
        if (!dropped) {
            dropped = true;
            ReceiveOneMessage();
            CloseIfConnected();
        }
    });
    EXPECT_EQ(gaps, (Seconds{62}));
    EXPECT_EQ(net->ConnectIndexForTest(), 0u);
}

TEST_F(NetWorkReconnectTest, AfterALongConnectionTheTickRuleMayComeFirst) {
    Create();
    int second = 0;
    const Seconds gaps = RunReconnectTimer(60, 190, [&] {
        if (second == 0) {
            ReceiveOneMessage();
        }
        if (++second == 171) {
            net->errorEvent(CTcpClientSession::EVENT_READ_FAIL, 104, "reset");
        }
    });
    // Connected for 170 ticks with no attempt; dropped at tick 170, reconnected at 179.
    EXPECT_EQ(gaps, (Seconds{179}));
}

TEST_F(NetWorkReconnectTest, ASilentServerIsDroppedAfterTenMinutesByTheLoopCount) {
    struct Case {
        const char* name;
        int loopTimeMs;
        unsigned keepAliveAtLoop; // 0: none
        bool stillConnected;
    };
    const Case cases[] = {
        {"600 loops of 1000 ms", 1000, 0, false},
        {"600 loops of 999 ms", 999, 0, true},
        {"a keep-alive at loop 60", 1000, 60, true},
    };
    for (const Case& c : cases) {
        Create();
        ASSERT_TRUE(net->Connect());
        codec_test::LogCapture log;
        for (unsigned loop = 1; loop <= 600; ++loop) {
            if (loop == c.keepAliveAtLoop) {
                fake.Push(Header(1, 3) + "abc");
            }
            net->RunLoopOnce(c.loopTimeMs);
        }
        EXPECT_EQ(net->IsConnect(), c.stillConnected) << c.name;
        EXPECT_EQ(net->HeartbeatTimeoutCountForTest(), c.stillConnected ? 0u : 1u) << c.name;
        if (!c.stillConnected) {
            EXPECT_TRUE(log.Has(3, "there is no tcp heartbeat after 10min, disconnect")) << c.name;
        }
        net.reset();
    }
}

TEST_F(NetWorkReconnectTest, ThePeriodicLoginIsDueAfterFiveHoursByEitherClock) {
    struct Case {
        const char* name;
        int64_t wallShiftMs;
        int dueHour;
    };
    const Case cases[] = {
        {"both clocks", 0, 5},
        {"wall clock set back a day", -86400000, 5},
        {"wall clock two hours ahead", 7200000, 3},
    };
    for (const Case& c : cases) {
        Create();
        ConnectAndLogIn();
        ASSERT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u);
        time.clock().SetWallMs(time.clock().WallMs() + c.wallShiftMs);
        int loginHour = 0;
        for (int hour = 1; hour <= 6 && loginHour == 0; ++hour) {
            time.Advance(3600000);
            __SendMessage first;
            if (net->SendBufferForTest().PeekFirstMsg(first, 0) && first.strType == "T_MSG_LOGIN") {
                loginHour = hour;
            }
        }
        EXPECT_EQ(loginHour, c.dueHour) << c.name;
        net.reset();
    }
}

} // namespace
} // namespace session_test
