// A process whose timer callbacks use the ciphers exits without leaving OpenSSL's
// per-thread state of the timer thread behind. The leak shows only under the
// leak checker (the asan preset), where it makes the process exit non-zero.
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "olm/OpensslInterface.h"
#include "olm/TimerEvent.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

class KeyLoadingTimer : public olm::CTimerEvent {
  public:
    std::atomic<bool> fired{false};
    void timeEvent(unsigned long /*id*/) override {
        // A missing key file: OpenSSL records errors for the calling thread.
        olm::GetOpensslInterface()->LoadServerPublicKey("/nonexistent/server_public.pem");
        fired = true;
    }
};

// The timer service starts first and OpenSSL is first used on the timer thread:
// the order in which the process that exits here met them.
void StartTimerThenExit() {
    static KeyLoadingTimer timer; // outlives exit's teardown of the timer thread
    timer.startTimer(1, olm::CTimerEvent::StringToMagicNum("KeyLoad"));
    if (!tarvo_test::WaitFor([] { return timer.fired.load(); }, 10s)) {
        std::_Exit(3);
    }
    std::exit(0);
}

TEST(TimerExitDeathTest, TimerThreadThatUsedOpensslEndsCleanlyAtExit) {
    // A fresh process, so that nothing before the test has touched OpenSSL or timers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartTimerThenExit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
