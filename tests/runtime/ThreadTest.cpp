/*
 * Checks the thread wrapper CThreadUtil: starting, waiting, restarting and surviving an exception,
 * along with its random, thread id and sleep ratio helpers. The thread under test and the test
 * itself talk through atomic flags, one to report that it runs and one to stop it.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "olm/ThreadUtil.h"
#include "support/WaitFor.h"

namespace {

using olm::CThreadUtil;

// Runs until told to stop; records its thread's name and id.
class StoppableThread : public CThreadUtil {
  public:
    ~StoppableThread() override {
        // Stops and joins here because run() uses members of this class, which are gone by the
        // time the base destructor runs.
        stop = true;
        waitForThreadFinish();
    }
    void run() override {
        SetThreadName("a-very-long-thread-name");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        threadName = name;
        threadId = GetCurrentThreadId();
        // Set last: this atomic store makes the plain string threadName visible to the thread that
        // waits for the flag.
        started = true;
        while (!stop) {
            usleep(1000);
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<unsigned int> threadId{0};
    std::string threadName; // written before `started`
};

class ThrowingThread : public CThreadUtil {
  public:
    // An exception that leaves a thread's top function ends the whole process, so the wrapper has
    // to catch it.
    void run() override { throw std::runtime_error("boom"); }
};

TEST(ThreadUtil, StartsRunsAndFinishesAndCanStartAgain) {
    StoppableThread thread;
    thread.waitForThreadFinish(); // never started: returns at once
    EXPECT_FALSE(thread.IsThreadRunning());

    ASSERT_TRUE(thread.startThread());
    EXPECT_TRUE(thread.IsThreadRunning());
    EXPECT_FALSE(thread.startThread()) << "a second start while running";
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return thread.started.load(); }));
    EXPECT_EQ(thread.threadName, "a-very-long-thr"); // cut to 15 characters
    EXPECT_NE(thread.threadId.load(), CThreadUtil::GetCurrentThreadId());
    // On Linux the main thread's kernel id equals the process id, which holds here as long as the
    // test runs on the main thread.
    EXPECT_EQ(CThreadUtil::GetCurrentThreadId(), static_cast<unsigned int>(getpid()));

    thread.stop = true;
    thread.waitForThreadFinish();
    EXPECT_FALSE(thread.IsThreadRunning());
    thread.waitForThreadFinish(); // twice is fine

    // Both flags need resetting: a leftover stop would end run() at once, and a leftover started
    // would let the wait pass too early.
    thread.stop = false;
    thread.started = false;
    ASSERT_TRUE(thread.startThread());
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return thread.started.load(); }));
}

TEST(ThreadUtil, AThrowingRunEndsTheThreadQuietly) {
    ThrowingThread thread;
    ASSERT_TRUE(thread.startThread());
    thread.waitForThreadFinish();
    EXPECT_FALSE(thread.IsThreadRunning());
}

TEST(ThreadUtil, RandomValuesAreNonNegativeAndSpread) {
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int value = CThreadUtil::GetRandom();
        ASSERT_GE(value, 0);
        seen.insert(value);
    }
    // Leaves room for up to five repeats among the 200 draws.
    EXPECT_GE(seen.size(), 195u);

    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_TRUE(CThreadUtil::GetRandomBytes(a, sizeof(a)));
    ASSERT_TRUE(CThreadUtil::GetRandomBytes(b, sizeof(b)));
    // Also catches a call that reports success without writing, as both buffers would still be all
    // zero.
    EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

TEST(ThreadUtil, SleepRatioDefaultsToOneAndNeverDropsBelow) {
    EXPECT_EQ(CThreadUtil::GetSleepRatio(), 1);
    CThreadUtil::SetSleepRatio(3);
    EXPECT_EQ(CThreadUtil::GetSleepRatio(), 3);
    CThreadUtil::SetSleepRatio(0);
    EXPECT_EQ(CThreadUtil::GetSleepRatio(), 1);
}

} // namespace
