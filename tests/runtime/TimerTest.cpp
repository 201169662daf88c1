/*
 * Checks olm::CTimerEvent under two kinds of time. The ManualTimers tests move the clock of a
 * ManualTime with Advance, so they can state exact expiry times and timer counts. The RealTimers
 * tests have callbacks running on other threads, so the counters and flags they share with the
 * test are atomic and progress is awaited with WaitFor. Callbacks capture locals by reference, so
 * a timer has to be killed before those locals go.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "olm/TimerEvent.h"
#include "support/ManualTimerService.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// A timer owner whose callback is a test-supplied function.
class CallbackTimer : public olm::CTimerEvent {
  public:
    // The tests on real threads set this before startTimer, since the callback reads it without a
    // lock.
    std::function<void(unsigned long)> onTime;
    void timeEvent(unsigned long id) override {
        if (onTime) {
            onTime(id);
        }
    }
};

TEST(ManualTimers, FireInDueOrderWithTheirPeriods) {
    tarvo_test::ManualTime time;
    const int64_t start = time.clock().TickMs();
    std::vector<std::string> fired;
    CallbackTimer a;
    CallbackTimer b;
    a.onTime = [&](unsigned long) {
        // The clock is read inside the callback, so the entry shows that Advance stops at each due
        // time instead of jumping to its end.
        fired.push_back("a@" + std::to_string(time.clock().TickMs() - start));
    };
    b.onTime = [&](unsigned long) {
        fired.push_back("b@" + std::to_string(time.clock().TickMs() - start));
    };
    const unsigned long idA = a.startTimer(300, olm::CTimerEvent::StringToMagicNum("A"));
    const unsigned long idB = b.startTimer(200, olm::CTimerEvent::StringToMagicNum("B"));
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idA, idB);

    time.Advance(199);
    EXPECT_TRUE(fired.empty());
    // 199 + 501 = 700: b is due at 200, 400 and 600, a at 300 and 600; their next times, 800 and
    // 900, lie beyond it.
    time.Advance(501);
    // Equal due times (600) fire in start order.
    EXPECT_EQ(fired, (std::vector<std::string>{"b@200", "a@300", "b@400", "a@600", "b@600"}));
    EXPECT_EQ(time.clock().TickMs() - start, 700);
    EXPECT_EQ(time.timers().PeriodOf(idA), 300u);
}

TEST(ManualTimers, KillFromOwnCallbackAndFromDestructor) {
    tarvo_test::ManualTime time;
    CallbackTimer self;
    int selfFires = 0;
    self.onTime = [&](unsigned long id) {
        // The kill comes at the second expiry, at 200, so the first one has already shown that the
        // timer repeats.
        if (++selfFires == 2) {
            self.killTimer(id);
        }
    };
    self.startTimer(100, 0);

    std::vector<unsigned long> restarted;
    {
        CallbackTimer scoped;
        scoped.startTimer(1000, 0);
        // A callback that starts another timer before the object goes away.
        scoped.onTime = [&](unsigned long) { restarted.push_back(scoped.startTimer(50, 0)); };
        // At 1000 the scoped callback starts a 50 ms timer, due at 1050. Both its timers are then
        // active while self's ended at 200, hence the count of 2; the destructor must remove both.
        time.Advance(1000);
        EXPECT_EQ(restarted.size(), 1u);
        EXPECT_EQ(time.timers().ActiveCount(), 2u);
    }
    EXPECT_EQ(selfFires, 2);
    EXPECT_EQ(time.timers().ActiveCount(), 0u);
    self.killTimer(12345); // unknown id: nothing happens
    time.Advance(5000);
    EXPECT_EQ(selfFires, 2);
}

TEST(TimerIds, MagicNumbersAreStable) {
    // FNV-1a 32-bit reference values.
    EXPECT_EQ(olm::CTimerEvent::StringToMagicNum(""), 0x811c9dc5u);
    // FNV-1a XORs the byte first, 0x811c9dc5 ^ 0x61 = 0x811c9da4, then multiplies by the prime
    // 0x01000193 modulo 2^32.
    EXPECT_EQ(olm::CTimerEvent::StringToMagicNum("a"), 0xe40c292cu);
    EXPECT_EQ(olm::CTimerEvent::StringToMagicNum("ReConnect"),
              olm::CTimerEvent::StringToMagicNum("ReConnect"));
}

TEST(RealTimers, RepeatWithThePeriod) {
    CallbackTimer timer;
    std::atomic<int> fires{0};
    timer.onTime = [&](unsigned long) { ++fires; };
    const unsigned long id = timer.startTimer(5, 0);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return fires.load() >= 3; }));
    // fires is declared after timer and so destroyed before it; without this kill a late callback
    // could increment a dead counter.
    timer.killTimer(id);
}

TEST(RealTimers, KillWaitsForTheRunningCallbackAndNoneFollows) {
    CallbackTimer timer;
    std::atomic<bool> inCallback{false};
    std::atomic<int> fires{0};
    timer.onTime = [&](unsigned long) {
        inCallback = true;
        std::this_thread::sleep_for(50ms);
        ++fires;
        // Cleared last, so a false value once killTimer has returned means the callback had
        // finished its work.
        inCallback = false;
    };
    const unsigned long id = timer.startTimer(1, 0);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return inCallback.load(); }));

    timer.killTimer(id);
    EXPECT_FALSE(inCallback.load()) << "killTimer returned while the callback ran";
    const int firesAtKill = fires.load();
    EXPECT_GE(firesAtKill, 1);
    std::this_thread::sleep_for(30ms); // room for a wrongly scheduled next expiry
    EXPECT_EQ(fires.load(), firesAtKill);
}

TEST(RealTimers, KillFromAnotherThreadWaitsForACallbackThatKilledItsOwnTimer) {
    CallbackTimer timer;
    std::atomic<int> fires{0};
    std::atomic<bool> selfKilled{false};
    std::atomic<bool> outsideKillReturned{false};
    std::atomic<bool> callbackDone{false};
    timer.onTime = [&](unsigned long id) {
        if (++fires > 1) {
            return;
        }
        // From here the timer is killed but its callback still runs; the outside kill of the same
        // id must wait for it all the same.
        timer.killTimer(id);
        selfKilled = true;
        // Stays in the callback until the outside kill returns (it must not) or time is up.
        tarvo_test::WaitFor([&] { return outsideKillReturned.load(); }, 300ms, 1ms);
        callbackDone = true;
    };
    const unsigned long id = timer.startTimer(1, 0);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return selfKilled.load(); }));

    timer.killTimer(id);
    outsideKillReturned = true;
    EXPECT_TRUE(callbackDone.load()) << "killTimer returned while the callback ran";
    EXPECT_EQ(fires.load(), 1);
}

TEST(RealTimers, KillFromOwnCallbackDoesNotDeadlock) {
    CallbackTimer timer;
    std::atomic<int> fires{0};
    timer.onTime = [&](unsigned long id) {
        ++fires;
        // A kill that waited for the running callback here would wait for itself.
        timer.killTimer(id);
    };
    timer.startTimer(1, 0);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return fires.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fires.load(), 1);
}

TEST(RealTimers, AnOwnerWhoseCallbackWaitsHoldsBackNoOtherOwner) {
    std::atomic<bool> release{false};
    std::atomic<bool> waiting{false};
    CallbackTimer blocked;
    blocked.onTime = [&](unsigned long) {
        waiting = true;
        tarvo_test::WaitFor([&] { return release.load(); }, 30s, 1ms);
        waiting = false;
    };
    CallbackTimer others[2];
    std::atomic<int> fires[2] = {{0}, {0}};
    for (int i = 0; i < 2; ++i) {
        others[i].onTime = [&fires, i](unsigned long) { ++fires[i]; };
    }
    const unsigned long blockedId = blocked.startTimer(1, 0);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return waiting.load(); }));
    unsigned long otherIds[2] = {};
    for (int i = 0; i < 2; ++i) {
        otherIds[i] = others[i].startTimer(5, 0);
    }
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return fires[0].load() >= 3 && fires[1].load() >= 3; }))
        << "one owner's waiting callback held back another owner's timer";
    // Still set, so the others fired during the wait and not after its 30 s limit.
    EXPECT_TRUE(waiting.load());
    // Comes before the kill, which waits for the running callback and would otherwise sit until
    // the 30 s limit.
    release = true;
    blocked.killTimer(blockedId);
    for (int i = 0; i < 2; ++i) {
        others[i].killTimer(otherIds[i]);
    }
}

// Each owner's thread ends with its last timer: owners that come and go leave none behind.
TEST(RealTimers, OwnersThatComeAndGoLeaveNoThreads) {
    // Linux lists one entry per thread here. The error_code overloads report a failed walk without
    // throwing, and the count so far is returned.
    const auto threadCount = [] {
        std::size_t count = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    };
    CallbackTimer first; // keeps the service's own state in place for the count
    const unsigned long firstId = first.startTimer(60000, 0);
    const std::size_t before = threadCount();
    for (int i = 0; i < 20; ++i) {
        CallbackTimer owner;
        std::atomic<int> fires{0};
        owner.onTime = [&](unsigned long) { ++fires; };
        const unsigned long ids[] = {owner.startTimer(1, 0), owner.startTimer(2, 0)};
        ASSERT_TRUE(tarvo_test::WaitFor([&] { return fires.load() >= 2; }));
        for (unsigned long id : ids) {
            owner.killTimer(id);
        }
    }
    // Twenty owners that each left a thread would raise the count by 20. It is polled because a
    // thread may take a moment to vanish from the listing.
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return threadCount() <= before; }))
        << threadCount() << " threads, " << before << " before";
    first.killTimer(firstId);
}

} // namespace
