// The network thread of an idle connected session: it sleeps through passes
// that would find nothing, keeps counting them, and wakes for each kind of work.
#include <chrono>
#include <string>

#include "session/IdlePasses.h"
#include "session/NetWorkFixture.h"

namespace session_test {
namespace {

using namespace std::chrono_literals;

const std::string kKeepAliveAnswer("\x00\x01\x00\x00\x00\x00", 6);

TEST(IdlePassesTest, SkipsUpToThePassOfTheNextRule) {
    struct Case {
        unsigned long count; // passes completed
        unsigned long skippable;
    } cases[] = {
        {0, 0},    // the next pass reports to the monitor (count 0 before it)
        {1, 99},   // up to the one that finds 100 before it
        {99, 1},   // that one is the second after 99
        {100, 0},  //
        {101, 99}, //
        {598, 1},  // the silence check counts 600 after it
        {599, 0},  //
        {600, 0},  // and then the monitor's
        {601, 99}, //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIdlePasses::SkippableAfter(c.count), c.skippable) << "count " << c.count;
    }
}

TEST(IdlePassesTest, CountsThePassesDueBeforeAMoment) {
    const auto first = std::chrono::steady_clock::time_point(10s);
    const auto period = std::chrono::steady_clock::duration(100ms);
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration after; // of `first`
        unsigned long skippable;
        unsigned long due;
    } cases[] = {
        {"before the first", -1ms, 50, 0},
        {"at the first", 0ms, 50, 0},
        {"just after the first", 1ns, 50, 1},
        {"at the second", 100ms, 50, 1},
        {"just after the second", 100ms + 1ns, 50, 2},
        {"long after: no more than were skipped", 60s, 50, 50},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIdlePasses::DueBefore(first, period, first + c.after, c.skippable), c.due)
            << c.name;
    }
    EXPECT_EQ(CIdlePasses::DueBefore(first, {}, first + 1s, 50), 0u) << "no period";
}

// A 200 ms loop: the next pass with a rule of its own (count 100) is 20 s after
// the thread starts, far beyond every wait below, so each piece of work is seen
// only if it woke the loop.
class NetWorkIdleTest : public NetWorkFixture {
  protected:
    void SetUp() override {
        NetWorkFixture::SetUp();
        status = UseStatusRecord();
    }

    void StartConnectedAndIdle(int loopTimeMs = 200) {
        fake.EnableReadiness();
        Create(std::string(kThreeDomains) +
                   "new_mode=1\nnetwork_loop_time=" + std::to_string(loopTimeMs) + "\n",
               true);
        ASSERT_TRUE(net->Connect());
        ASSERT_TRUE(fake.WaitForWrites(1, 10s)) << "the login";
        CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false); // as its answer does
        ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->SleepingThroughPassesForTest(); }, 10s));
        fake.ClearWrites();
    }

    CSessionStatus* status = nullptr;
};

TEST_F(NetWorkIdleTest, SleepsThroughPassesYetCountsThemAndWakesForEachKindOfWork) {
    StartConnectedAndIdle();
    const uint64_t passes = net->PassesRunForTest();
    const uint64_t count = net->LoopCountForTest();
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->LoopCountForTest() >= count + 10; }, 10s))
        << "passes slept through are counted as they fall due";
    EXPECT_EQ(net->PassesRunForTest(), passes) << "none of them ran";

    // Queued just before a pass that records the queue depths (every tenth), which
    // then sends it: the record must not keep that depth through the next sleep.
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->LoopCountForTest() % 10 == 9; }, 10s));
    ASSERT_TRUE(net->SendNetMessage("T_MSG_IDLE", "queued", "", enNetQueuePriority(1), false));
    ASSERT_TRUE(fake.WaitForWrites(1, 5s)) << "a queued message wakes the loop";
    EXPECT_EQ(EnvelopeMember(ParseSentFrame(fake.Writes()[0]).envelope, "type"), "T_MSG_IDLE");

    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->SleepingThroughPassesForTest(); }, 10s));
    const CSessionStatus::stSnapshot figures = status->Snapshot();
    EXPECT_EQ(figures.queueCount[1], 0u) << "the record as the sleep began";
    EXPECT_EQ(figures.sent[1], 1u);
    fake.Push(Header(1, 4) + "ping");
    ASSERT_TRUE(fake.WaitForWrites(2, 5s)) << "a frame from the server wakes the loop";
    EXPECT_EQ(fake.Writes()[1], kKeepAliveAnswer);

    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->SleepingThroughPassesForTest(); }, 10s));
    const uint64_t beforeDisconnect = net->PassesRunForTest();
    net->DisConnect(false);
    EXPECT_TRUE(
        tarvo_test::WaitFor([&] { return net->PassesRunForTest() >= beforeDisconnect + 3; }, 5s))
        << "a disconnected session's passes run again";
    EXPECT_FALSE(net->SleepingThroughPassesForTest());
}

TEST_F(NetWorkIdleTest, AServerThatClosesIsNoticedByThePassDueNext) {
    StartConnectedAndIdle();
    fake.PushClose();
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return !net->IsConnect(); }, 5s));
}

TEST_F(NetWorkIdleTest, TeardownEndsTheSleepAtOnce) {
    StartConnectedAndIdle();
    const auto start = std::chrono::steady_clock::now();
    net.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
        << "the next pass with a rule of its own is 20 s away";
}

// At 5 ms a pass with a rule of its own (every 100th) falls due twice a second.
TEST_F(NetWorkIdleTest, ThePassesWithARuleOfTheirOwnStillRun) {
    StartConnectedAndIdle(5);
    const uint64_t passes = net->PassesRunForTest();
    const uint64_t count = net->LoopCountForTest();
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->LoopCountForTest() >= count + 300; }, 20s));
    const uint64_t ran = net->PassesRunForTest() - passes;
    EXPECT_GE(ran, 3u) << "one for each 100th pass";
    EXPECT_LT(ran, 30u) << "and hardly any other";
}

// A transport with nothing to poll (or input held above it) keeps every pass.
TEST_F(NetWorkIdleTest, ATransportWithoutADescriptorToWatchKeepsEveryPass) {
    Create(std::string(kThreeDomains) + "new_mode=1\nnetwork_loop_time=20\n", true);
    ASSERT_TRUE(net->Connect());
    ASSERT_TRUE(fake.WaitForWrites(1, 10s));
    CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
    const uint64_t passes = net->PassesRunForTest();
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->PassesRunForTest() >= passes + 20; }, 10s));
    EXPECT_FALSE(net->SleepingThroughPassesForTest());
}

} // namespace
} // namespace session_test
