// The session's timers on the real timer service: a Connect that waits holds
// back no other owner's timers, and the reconnect tick waits for no lock.
#include <chrono>
#include <iterator>
#include <map>
#include <memory>

#include "session/NetWorkFixture.h"
#include "support/CountingTimerService.h"

namespace session_test {
namespace {

using namespace std::chrono_literals;

// Stands in for the host's timers (health line, agent_config poll, metrics file).
class HostStandIn : public olm::CTimerEvent {
  public:
    ~HostStandIn() override {
        if (m_id != 0) {
            killTimer(m_id);
        }
    }
    void Start(unsigned long periodMs) { m_id = startTimer(periodMs, 0); }
    void timeEvent(unsigned long /*id*/) override {}

  private:
    unsigned long m_id = 0;
};

class NetWorkTimersTest : public NetWorkFixture {
  protected:
    void SetUp() override {
        NetWorkFixture::SetUp();
        // The real service in place of the fixture's manual one, counted.
        olm::SetTimerServiceForTest(nullptr);
        counting = std::make_unique<tarvo_test::CountingTimerService>(olm::TimerService());
        olm::SetTimerServiceForTest(counting.get());
        hostConfig->SetValue("report_period_ms", "1000"); // the mergers' period
    }
    void TearDown() override {
        fake.HoldConnects(false);
        net.reset();
        olm::SetTimerServiceForTest(nullptr);
        NetWorkFixture::TearDown();
    }

    olm::CTimerEvent* NetOwner() const { return static_cast<olm::CTimerEvent*>(net.get()); }
    unsigned long ReConnectReturns() const {
        return counting->Returned(net->TimerIdsForTest().reConnect);
    }
    // The timers of one second or less that belong to other owners than the session.
    std::map<unsigned long, tarvo_test::CountingTimerService::TimerInfo> OthersFastTimers() const {
        auto timers = counting->Timers();
        for (auto it = timers.begin(); it != timers.end();) {
            const bool others = it->second.owner != NetOwner() && it->second.periodMs <= 1000;
            it = others ? std::next(it) : timers.erase(it);
        }
        return timers;
    }

    std::unique_ptr<tarvo_test::CountingTimerService> counting;
};

TEST_F(NetWorkTimersTest, ATimerDrivenConnectThatWaitsHoldsBackNoOtherOwnersTimers) {
    HostStandIn host;
    host.Start(200);
    Create();
    fake.SetDefaultConnectResult(false);
    ASSERT_TRUE(net->Start());
    net->JoinFirstConnectForTest();
    fake.HoldConnects(true);
    net->SetReconnectDelayForTest(0); // a tick connects once the wall clock has moved on

    ASSERT_TRUE(tarvo_test::WaitFor(
        [&] {
            time.clock().Advance(1000);
            return fake.HeldConnectCount() == 1;
        },
        20s));
    const auto others = OthersFastTimers();
    ASSERT_EQ(others.size(), 3u) << "the two heartbeat mergers and the host stand-in";
    const auto atHold = counting->Timers();
    EXPECT_TRUE(tarvo_test::WaitFor(
        [&] {
            for (const auto& [id, timer] : OthersFastTimers()) {
                if (timer.returned < atHold.at(id).returned + 3) {
                    return false;
                }
            }
            return true;
        },
        30s))
        << "another owner's timer waited for the session's connect";
    EXPECT_EQ(fake.HeldConnectCount(), 1);
}

TEST_F(NetWorkTimersTest, TheReconnectTickWaitsNeitherForAConnectNorForAConnectedSessionsLock) {
    Create();
    fake.HoldConnects(true);
    ASSERT_TRUE(net->Start()); // the first Connect, on a thread of its own, is held
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return fake.HeldConnectCount() == 1; }));
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return ReConnectReturns() >= 3; }, 30s))
        << "the tick queued behind the Connect in progress";
    EXPECT_EQ(fake.ConnectAttempts().size(), 1u) << "a tick began a second Connect";

    fake.HoldConnects(false);
    net->JoinFirstConnectForTest();
    ASSERT_TRUE(net->IsConnect());
    // The network thread holds the lock for as long as a bounded write takes.
    olm::CMutexLockUtil lock(&net->SessionLockForTest());
    const unsigned long before = ReConnectReturns();
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return ReConnectReturns() >= before + 3; }, 30s))
        << "the tick of a connected session waited for the session lock";
}

} // namespace
} // namespace session_test
