#include "session/TcpMessageBuffer.h"

#include <poll.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/OnlineClientConf.h"
#include "session/FixedLimitConf.h"
#include "session/LoopWaker.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

namespace {

constexpr uint32_t kMaxBytes = CTcpMessageBuffer::kMaxPayloadBytes;
// 30 * 60 * 1000 ms, the age that a message must exceed before the trim may take it.
constexpr int64_t kHalfHourMs = 1800000;

// Counts log records that contain a text.
class LogCounter {
  public:
    explicit LogCounter(std::string text) : m_text(std::move(text)) {}
    // Asks the capture again on each call, so a counter kept through a test sees its total grow as
    // later records arrive.
    std::vector<std::string> Records() { return m_capture.Lines(m_text); }
    size_t Count() { return Records().size(); }

  private:
    std::string m_text;
    tarvo_test::LogCapture m_capture;
};

// A level-3 record (as LogCounter keeps it) that ends with the text.
bool IsWarning(const std::string& record, const std::string& text) {
    // With start position 0, rfind matches at the beginning of the record or not at all. The size
    // test must come before compare: for a record shorter than the text the subtraction would
    // wrap, and compare would throw. Matching the end tells ": 1" from ": 1001".
    return record.rfind("3 ", 0) == 0 && record.size() >= text.size() &&
           record.compare(record.size() - text.size(), text.size(), text) == 0;
}

// The payload is exactly `bytes` characters long, and the sizes that the tests expect from
// GetBufferSize count these payload bytes alone, not the type or the ids. The push clock stays 0
// unless a test sets it, which makes the message look very old to a trim.
__SendMessage Msg(const std::string& type, size_t bytes = 1, bool dropOnDisconnect = false,
                  uint64_t pushClock = 0) {
    __SendMessage message;
    message.strType = type;
    message.strData.assign(bytes, 'x');
    message.bDropOnDisconnect = dropOnDisconnect;
    message.nPushClock = pushClock;
    return message;
}

class TcpMessageBufferTest : public ::testing::Test {
  protected:
    // Runs after m_buffer is constructed. Tests also change the limit while messages are queued,
    // so they depend on the buffer asking for it at push time, not keeping the value it had at
    // construction.
    void SetUp() override { UseCountLimit(100); }
    void TearDown() override { CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr); }

    static void UseCountLimit(long limit) {
        CSingleton<COnlineClientConf>::SetInstanceForTest(new FixedLimitConf(limit));
    }

    // An ordinary push, with both flags false: it joins the back of its queue and obeys the
    // limits. A failed ASSERT in here ends this helper, not the calling test, so the test goes on
    // and its later checks may fail too.
    void Push(const std::string& type, unsigned priority, size_t bytes = 1,
              bool dropOnDisconnect = false, uint64_t pushClock = 0) {
        __SendMessage message = Msg(type, bytes, dropOnDisconnect, pushClock);
        ASSERT_TRUE(m_buffer.PushMessage(message, priority, false, false)) << type;
    }

    // Sends everything in service order and returns the types.
    std::vector<std::string> Drain() {
        std::vector<std::string> types;
        __SendMessage out;
        unsigned priority = 0;
        // Marking alone removes nothing. The unmark with MESSAGE_SENT takes the message out and
        // lets the next round reach the one behind it, so the buffer is empty when the loop ends.
        while (m_buffer.MarkSendMessage(out, priority)) {
            types.push_back(out.strType);
            EXPECT_TRUE(m_buffer.UnmarkSendingMessage(priority, MESSAGE_SENT));
        }
        return types;
    }

    std::vector<std::string> QueueFronts() {
        std::vector<std::string> fronts;
        for (unsigned priority = 0; priority < CTcpMessageBuffer::kQueueCount; ++priority) {
            __SendMessage out;
            // Peeking leaves the queue as it is. An empty queue yields "-", so the result has one
            // entry per priority and a position can be read as the priority.
            fronts.push_back(m_buffer.PeekFirstMsg(out, priority) ? out.strType : "-");
        }
        return fronts;
    }

    CTcpMessageBuffer m_buffer;
};

// One eviction scenario: what each queue holds (type and size), the count limit,
// the new message, and what must be left.
struct EvictionCase {
    const char* name;
    long countLimit;
    std::vector<std::vector<size_t>> queues; // sizes per priority 0..4, oldest first
    unsigned priority;
    size_t bytes;
    bool queued;
    unsigned drops;
    std::vector<size_t> leftPerQueue;
};

// Test names and failure lines show the case's name, not its bytes.
void PrintTo(const EvictionCase& c, std::ostream* os) {
    *os << c.name;
}

// Combines the fixture's buffer and helpers with a parameter, so each case starts with its own
// empty buffer.
class EvictionTest : public TcpMessageBufferTest,
                     public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(EvictionTest, EvictsOldestOfLowerQueuesOnePerQueue) {
    const EvictionCase& c = GetParam();
    UseCountLimit(c.countLimit);
    uint64_t expectedSize = 0;
    for (unsigned priority = 0; priority < c.queues.size(); ++priority) {
        for (size_t i = 0; i < c.queues[priority].size(); ++i) {
            // The name holds priority and position, such as "q4_0" for the oldest in queue 4, so
            // the front left after the push tells how many went before it.
            Push("q" + std::to_string(priority) + "_" + std::to_string(i), priority,
                 c.queues[priority][i]);
        }
    }

    __SendMessage message = Msg("new", c.bytes);
    EXPECT_EQ(c.queued, m_buffer.PushMessage(message, c.priority, false, false));
    // A refused new message counts as a drop as well, so a case that evicts nothing and refuses
    // still expects 1.
    EXPECT_EQ(c.drops, m_buffer.FetchAndClearDropCount());

    unsigned expectedCount = 0;
    for (unsigned priority = 0; priority < c.queues.size(); ++priority) {
        const std::vector<size_t>& sizes = c.queues[priority];
        // Evictions come off the front, so with sizes {1, 1} and one left, evicted is 1, the
        // summing starts at index 1 and the expected front is "q4_1". A case may list fewer than
        // five queues; those it omits stay empty.
        const size_t evicted = sizes.size() - c.leftPerQueue[priority];
        for (size_t i = evicted; i < sizes.size(); ++i) {
            expectedSize += sizes[i];
        }
        expectedCount += static_cast<unsigned>(c.leftPerQueue[priority]);
        __SendMessage front;
        if (c.leftPerQueue[priority] > 0) {
            // The oldest messages went first.
            ASSERT_TRUE(m_buffer.PeekFirstMsg(front, priority));
            EXPECT_EQ("q" + std::to_string(priority) + "_" + std::to_string(evicted),
                      front.strType);
        }
    }
    if (c.queued) {
        expectedSize += c.bytes;
        ++expectedCount;
    }
    EXPECT_EQ(expectedCount, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(expectedSize, m_buffer.GetBufferSize());
}

const size_t k2M = 2000000;
// The size cases trace the walk from queue 4 upwards. With 30 million bytes in queue 0 and 2
// million in each other queue, a new 7 million needs two evictions: 36 + 7 = 43 is too much, 34 +
// 7 = 41 fits. A new 12 million empties all four lower queues and still makes 30 + 12 = 42, so it
// is refused and the drops are 4 + 1 = 5. Evictions are not undone after such a refusal. A payload
// that is over the limit by itself is refused before anything is evicted.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvictionTest,
    ::testing::Values(
        EvictionCase{"LowestPriorityEvictsNothing",
                     3,
                     {{}, {}, {}, {}, {1, 1, 1}},
                     4,
                     1,
                     false,
                     1,
                     {0, 0, 0, 0, 3}},
        EvictionCase{
            "SamePriorityIsNeverEvicted", 3, {{}, {}, {1, 1, 1}}, 2, 1, false, 1, {0, 0, 3}},
        EvictionCase{"CountFullTakesOneFromQueue4",
                     3,
                     {{}, {}, {}, {1}, {1, 1}},
                     0,
                     1,
                     true,
                     1,
                     {0, 0, 0, 1, 1}},
        EvictionCase{"SizeFullEvicts4Then3UntilFits",
                     100,
                     {{30000000}, {k2M}, {k2M}, {k2M}, {k2M}},
                     0,
                     7000000,
                     true,
                     2,
                     {1, 1, 1, 0, 0}},
        EvictionCase{"SizeFullRefusedAfterQueue1",
                     100,
                     {{30000000}, {k2M}, {k2M}, {k2M}, {k2M}},
                     0,
                     12000000,
                     false,
                     5,
                     {1, 0, 0, 0, 0}},
        EvictionCase{"EachQueueGivesUpOneOnly",
                     100,
                     {{35000000}, {}, {}, {}, {k2M, k2M, k2M}},
                     0,
                     3000000,
                     false,
                     2,
                     {1, 0, 0, 0, 2}},
        EvictionCase{"ExactlyAtSizeLimitFits", 100, {{kMaxBytes - 10}}, 0, 10, true, 0, {1}},
        EvictionCase{"OnePayloadOfTheWholeLimitFits",
                     100,
                     {{}, {}, {}, {}, {1}},
                     0,
                     kMaxBytes,
                     true,
                     1,
                     {0, 0, 0, 0, 0}},
        EvictionCase{"PayloadOverLimitEvictsNothing",
                     100,
                     {{}, {1}, {}, {}, {1}},
                     0,
                     kMaxBytes + 1,
                     false,
                     1,
                     {0, 1, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<EvictionCase>& info) { return info.param.name; });

TEST_F(TcpMessageBufferTest, ForcedLoginGoesBeyondBothLimitsToTheFront) {
    UseCountLimit(2);
    // The two payloads add up to exactly kMaxBytes and the count reaches 2, so both limits are
    // full before the next push.
    Push("first", 0, kMaxBytes - 1);
    Push("second", 0, 1);

    // Queue 0 holds everything, so even a priority 0 message has no lower queue to evict from.
    __SendMessage refused = Msg("refused", 1);
    EXPECT_FALSE(m_buffer.PushMessage(refused, 0, false, false));
    __SendMessage login = Msg("T_MSG_LOGIN", 100);
    // With both flags true the message is taken although the buffer is full, evicts nothing and
    // goes ahead of "first".
    EXPECT_TRUE(m_buffer.PushMessage(login, 0, true, true));

    EXPECT_EQ(3u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(uint64_t{kMaxBytes} + 100, m_buffer.GetBufferSize());
    EXPECT_EQ(1u, m_buffer.FetchAndClearDropCount()); // only the refused one
    EXPECT_EQ((std::vector<std::string>{"T_MSG_LOGIN", "first", "second"}), Drain());
    EXPECT_EQ(0u, m_buffer.GetBufferSize());
}

TEST_F(TcpMessageBufferTest, PriorityOutOfRangeIsRefusedWithoutCounting) {
    __SendMessage message = Msg("m");
    // The queues are 0 to 4, so 5 is the first invalid priority. The flags that carry a login past
    // the limits do not help here, and the refusal leaves the drop count at 0, unlike a refusal
    // for lack of room.
    EXPECT_FALSE(m_buffer.PushMessage(message, 5, false, false));
    EXPECT_FALSE(m_buffer.PushMessage(message, 5, true, true));
    __SendMessage out;
    EXPECT_FALSE(m_buffer.PeekFirstMsg(out, 5));
    EXPECT_FALSE(m_buffer.UnmarkSendingMessage(5, MESSAGE_SENT));
    EXPECT_EQ(0u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(0u, m_buffer.FetchAndClearDropCount());
}

TEST_F(TcpMessageBufferTest, MarkServesPriority0FirstAndCopiesEveryField) {
    Push("low", 3);
    __SendMessage high = Msg("high", 4, true, 1234);
    high.strTraceId = "trace";
    high.strObjId = "obj";
    ASSERT_TRUE(m_buffer.PushMessage(high, 1, false, false));

    __SendMessage out;
    // 9 is no valid priority, so the check below fails if MarkSendMessage leaves the output
    // untouched.
    unsigned priority = 9;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    EXPECT_EQ(1u, priority);
    EXPECT_EQ("high", out.strType);
    EXPECT_EQ("xxxx", out.strData);
    EXPECT_EQ("trace", out.strTraceId);
    EXPECT_EQ("obj", out.strObjId);
    EXPECT_TRUE(out.bDropOnDisconnect);
    EXPECT_EQ(1234u, out.nPushClock);
    // The copy already carries the sending mark, although the message was pushed without it.
    EXPECT_TRUE(out.bSending);
}

TEST_F(TcpMessageBufferTest, UnmarkFindsMarkedMessageBehindALoginPushedInFront) {
    Push("report", 0, 10);
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    __SendMessage login = Msg("T_MSG_LOGIN", 3);
    ASSERT_TRUE(m_buffer.PushMessage(login, 0, true, true));

    // The login is now at the front, so the unmark has to look for the sending mark and not take
    // the first entry. Removing the front would leave 10 bytes instead of the login's 3.
    EXPECT_TRUE(m_buffer.UnmarkSendingMessage(0, MESSAGE_SENT));
    EXPECT_EQ(1u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(3u, m_buffer.GetBufferSize());
    EXPECT_EQ((std::vector<std::string>{"T_MSG_LOGIN"}), Drain());
}

TEST_F(TcpMessageBufferTest, RetryKeepsCountAndSizeAndOffersTheSameMessageAgain) {
    Push("a", 2, 7);
    Push("b", 2, 5);
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    // A retry clears the mark and keeps the message in its place, so both messages still count, 7
    // + 5 = 12 bytes, and the next mark returns "a" again, not "b".
    ASSERT_TRUE(m_buffer.UnmarkSendingMessage(priority, MESSAGE_RETRY));
    EXPECT_EQ(2u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(12u, m_buffer.GetBufferSize());

    __SendMessage again;
    ASSERT_TRUE(m_buffer.MarkSendMessage(again, priority));
    EXPECT_EQ("a", again.strType);
    // A drop removes the message as a send does, but also raises the drop count.
    EXPECT_TRUE(m_buffer.UnmarkSendingMessage(priority, MESSAGE_DROP));
    EXPECT_EQ(1u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(5u, m_buffer.GetBufferSize());
    EXPECT_EQ(1u, m_buffer.FetchAndClearDropCount());
}

TEST_F(TcpMessageBufferTest, UnmarkFailsWhenMarkedMessageVanishedOrOperatorUnknown) {
    UseCountLimit(1);
    Push("victim", 4, 10);
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));

    {
        LogCounter unknown("unknown operator");
        // 7 is none of the operators used for settling a message. The call must leave the mark in
        // place too, as the later steps start from a message still being sent.
        EXPECT_FALSE(m_buffer.UnmarkSendingMessage(4, static_cast<enMessageOperator>(7)));
        EXPECT_EQ(1u, unknown.Count());
    }
    EXPECT_EQ(1u, m_buffer.GetBufferMsgCount()); // nothing changed

    // The limit is 1, so the push needs the room in queue 4. A sending mark does not protect a
    // message from eviction.
    Push("urgent", 0, 2); // evicts the marked message
    EXPECT_EQ(1u, m_buffer.FetchAndClearDropCount());
    LogCounter notFound("not find sending message");
    // The sender may settle a message that is already gone. That fails with a log record and must
    // not reduce count or size a second time or add another drop: the 2 bytes of "urgent" remain.
    EXPECT_FALSE(m_buffer.UnmarkSendingMessage(4, MESSAGE_SENT));
    EXPECT_EQ(1u, notFound.Count());
    EXPECT_EQ(1u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(2u, m_buffer.GetBufferSize());
    EXPECT_EQ(0u, m_buffer.FetchAndClearDropCount());
}

TEST_F(TcpMessageBufferTest, TrimStartsAboveTenMessagesAndTakesOneOldFrontPerQueue) {
    tarvo_test::ManualClock clock;
    tarvo_test::ScopedClock install(clock);
    const uint64_t start = static_cast<uint64_t>(clock.TickMs());
    // Ten messages, hours old: nothing is trimmed.
    for (unsigned i = 0; i < 10; ++i) {
        // i % 5 puts two messages in each queue: old0 to old4 are the fronts, old5 to old9 stand
        // behind them.
        Push("old" + std::to_string(i), i % 5, 1, false, start);
    }
    clock.Advance(4 * 3600 * 1000);
    m_buffer.ReapLruSendQueue();
    EXPECT_EQ(10u, m_buffer.GetBufferMsgCount());

    // The eleventh, young, at the back of queue 0: one old front per queue goes.
    Push("young", 0, 1, false, static_cast<uint64_t>(clock.TickMs()));
    // Now 11 messages exceed the threshold of ten. One pass takes at most one message from each
    // queue, so 11 - 5 = 6 remain, although old5 to old9 are just as old as those removed.
    m_buffer.ReapLruSendQueue();
    EXPECT_EQ(6u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(6u, m_buffer.GetBufferSize());
    EXPECT_EQ(5u, m_buffer.FetchAndClearDropCount());
    EXPECT_EQ((std::vector<std::string>{"old5", "old6", "old7", "old8", "old9"}), QueueFronts());
}

TEST_F(TcpMessageBufferTest, TrimSparesMessagesNotOlderThanHalfAnHour) {
    tarvo_test::ManualClock clock;
    tarvo_test::ScopedClock install(clock);
    // Ten hours on the clock keep the unsigned subtractions below from going under zero.
    clock.SetTickMs(10 * 3600 * 1000);
    const uint64_t now = static_cast<uint64_t>(clock.TickMs());
    Push("boundary", 0, 1, false, now - kHalfHourMs); // exactly 30 minutes: kept
    Push("older", 1, 1, false, now - kHalfHourMs - 1);
    // Nine fresh messages bring the total to 11, enough for the trim to run. Only "older", one
    // millisecond past the half hour, goes, which leaves queue 1 empty.
    for (unsigned i = 0; i < 9; ++i) {
        Push("fresh" + std::to_string(i), 2 + i % 3, 1, false, now);
    }
    m_buffer.ReapLruSendQueue();
    EXPECT_EQ(10u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ((std::vector<std::string>{"boundary", "-", "fresh0", "fresh1", "fresh2"}),
              QueueFronts());
}

TEST_F(TcpMessageBufferTest, DisconnectSweepKeepsTheOthersInOrder) {
    // Each size is a different power of two, so the byte total shows exactly which messages
    // remain: 42 = 2 + 8 + 32 means b, d and f.
    Push("a", 0, 1, true);
    Push("b", 0, 2);
    Push("c", 0, 4, true);
    Push("d", 0, 8);
    Push("e", 3, 16, true);
    Push("f", 4, 32);

    m_buffer.ClearQueueInDisConnect();
    // Disconnect drops have a counter of their own. Fetching it resets it, and the general drop
    // count stays at 0.
    EXPECT_EQ(3u, m_buffer.FetchAndClearDisconnectDropCount());
    EXPECT_EQ(0u, m_buffer.FetchAndClearDisconnectDropCount());
    EXPECT_EQ(0u, m_buffer.FetchAndClearDropCount());
    EXPECT_EQ(3u, m_buffer.GetBufferMsgCount());
    EXPECT_EQ(42u, m_buffer.GetBufferSize());
    EXPECT_EQ((std::vector<std::string>{"b", "d", "f"}), Drain());
}

TEST_F(TcpMessageBufferTest, DropsAreLoggedAtTheFirstAndEveryThousandthAfter) {
    UseCountLimit(1);
    Push("kept", 0);
    LogCounter drops("Drop NetWork Message : ");
    // The buffer is full with one message and nothing ranks below priority 4, so each call causes
    // exactly one drop.
    auto refuse = [this](int times) {
        for (int i = 0; i < times; ++i) {
            __SendMessage message = Msg("refused");
            ASSERT_FALSE(m_buffer.PushMessage(message, 4, false, false));
        }
    };
    refuse(1);
    EXPECT_EQ(1u, drops.Count());
    // Drops 2 to 1000 are silent; the next record comes with drop 1001.
    refuse(999);
    EXPECT_EQ(1u, drops.Count());
    refuse(1);
    ASSERT_EQ(2u, drops.Count());
    EXPECT_TRUE(IsWarning(drops.Records()[1], "Drop NetWork Message : 1001"));

    // Fetching the count also restarts the logging rhythm: the next drop is number 1 again and is
    // logged at once.
    EXPECT_EQ(1001u, m_buffer.FetchAndClearDropCount());
    refuse(1);
    ASSERT_EQ(3u, drops.Count());
    EXPECT_TRUE(IsWarning(drops.Records()[2], "Drop NetWork Message : 1"));
}

// Every way out of the buffer is counted once, at the message's own priority and
// with its reason, so submitted = sent + dropped + queued for every priority.
TEST_F(TcpMessageBufferTest, EveryMessageIsCountedOnceAtItsPriorityAndReason) {
    using Buffer = CTcpMessageBuffer;
    tarvo_test::ManualClock clock;
    tarvo_test::ScopedClock install(clock);
    clock.SetTickMs(10 * 3600 * 1000);
    const uint64_t now = static_cast<uint64_t>(clock.TickMs());
    // Ten fillers, "old" and "sent" make exactly 12, so the ordinary pushes up to there evict
    // nothing.
    UseCountLimit(12);
    for (int i = 0; i < 10; ++i) {
        Push("filler", 4, 1, i < 3, now); // three of them dropped at a disconnect
    }
    Push("old", 3, 1, false, 0); // trimmed as too old
    Push("sent", 1, 1, false, now);
    __SendMessage big = Msg("big", kMaxBytes + 1u);
    EXPECT_FALSE(m_buffer.PushMessage(big, 2, false, false));
    // Counts a message that never reached PushMessage. It adds one submission and one oversize
    // drop at priority 2, as the refused "big" did.
    m_buffer.CountRefusedMessage(2);
    __SendMessage login = Msg("T_MSG_LOGIN");
    ASSERT_TRUE(m_buffer.PushMessage(login, 0, true, true));
    // Taking the login out brings the count back from 13 to 12 and is recorded as replaced, not as
    // sent.
    EXPECT_EQ(1u, m_buffer.RemoveUnsentOfType(0, "T_MSG_LOGIN"));
    // The evicted filler is one of the three flagged for a disconnect, so the later sweep finds
    // two.
    Push("evicts", 0, 1, false, now); // the 13th: the oldest filler goes
    __SendMessage refused = Msg("refused");
    UseCountLimit(1);
    EXPECT_FALSE(m_buffer.PushMessage(refused, 4, false, false)); // nothing lower to evict
    // Twelve messages are queued, enough for a trim. "old" has push clock 0 and is ten hours old;
    // the rest were pushed at the current tick and stay.
    m_buffer.ReapLruSendQueue();

    __SendMessage out;
    unsigned priority = 9;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    ASSERT_EQ(0u, priority);
    // Giving up on a marked message is recorded as unsendable, a reason of its own beside eviction
    // and age.
    EXPECT_TRUE(m_buffer.UnmarkSendingMessage(0, MESSAGE_DROP));
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    ASSERT_EQ(1u, priority);
    EXPECT_TRUE(m_buffer.UnmarkSendingMessage(1, MESSAGE_SENT));
    m_buffer.ClearQueueInDisConnect();

    struct stExpected {
        uint64_t submitted, sent, queued;
        std::vector<std::pair<Buffer::DropReason, uint64_t>> dropped;
    };
    // Indexed by priority; a reason not listed must be 0. For priority 4, eleven submissions are
    // ten fillers and "refused", and 0 sent + 4 dropped + 7 queued gives 11 again.
    const stExpected expected[Buffer::kQueueCount] = {
        {2, 0, 0, {{Buffer::kDropReplaced, 1}, {Buffer::kDropUnsendable, 1}}},
        {1, 1, 0, {}},
        {2, 0, 0, {{Buffer::kDropOversize, 2}}},
        {1, 0, 0, {{Buffer::kDropAged, 1}}},
        {11,
         0,
         7,
         {{Buffer::kDropEvicted, 1}, {Buffer::kDropFull, 1}, {Buffer::kDropDisconnect, 2}}},
    };
    for (unsigned p = 0; p < Buffer::kQueueCount; ++p) {
        const Buffer::stPriorityCounts counts = m_buffer.CountsOf(p);
        EXPECT_EQ(expected[p].submitted, counts.submitted) << "priority " << p;
        EXPECT_EQ(expected[p].sent, counts.sent) << "priority " << p;
        EXPECT_EQ(expected[p].queued, counts.queued) << "priority " << p;
        // Spreads the short list over a zeroed array, so the loop below also catches a drop booked
        // under an unexpected reason.
        uint64_t dropped[Buffer::kDropReasonCount] = {};
        for (const auto& reason : expected[p].dropped) {
            dropped[reason.first] = reason.second;
        }
        uint64_t total = 0;
        for (unsigned r = 0; r < Buffer::kDropReasonCount; ++r) {
            EXPECT_EQ(dropped[r], counts.dropped[r]) << "priority " << p << " reason " << r;
            total += counts.dropped[r];
        }
        // Checks the balance on the buffer's own figures, apart from the expected table.
        EXPECT_EQ(counts.submitted, counts.sent + total + counts.queued) << "priority " << p;
    }
}

int g_releases = 0;
void CountRelease() {
    ++g_releases;
}

// Memory goes back once per burst, when the buffer drains after holding
// kBurstBytes or more, by whichever path empties it; small traffic and a buffer
// that is not yet empty never pay for it.
TEST_F(TcpMessageBufferTest, ReleasesMemoryOnceWhenItDrainsAfterABurst) {
    const size_t half = CTcpMessageBuffer::kBurstBytes / 2;
    m_buffer.SetMemoryReleaseForTest(CountRelease);
    g_releases = 0;

    Push("small", 0, half);
    Push("small", 0, half - 1);
    Drain();
    EXPECT_EQ(0, g_releases) << "below a burst";

    Push("big", 1, half);
    Push("big", 1, half);
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    ASSERT_TRUE(m_buffer.UnmarkSendingMessage(priority, MESSAGE_SENT));
    EXPECT_EQ(0, g_releases) << "not drained yet";
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    ASSERT_TRUE(m_buffer.UnmarkSendingMessage(priority, MESSAGE_DROP));
    EXPECT_EQ(1, g_releases) << "drained by sending";
    Push("small", 0, 10);
    Drain();
    EXPECT_EQ(1, g_releases) << "the next small drain";

    Push("big", 2, half, true);
    Push("big", 2, half, true);
    m_buffer.ClearQueueInDisConnect();
    EXPECT_EQ(2, g_releases) << "drained at a disconnect";

    Push("big", 3, half);
    Push("big", 3, half);
    EXPECT_EQ(2u, m_buffer.RemoveUnsentOfType(3, "big"));
    EXPECT_EQ(3, g_releases) << "drained by replacement";
}

// The network loop sleeps while the buffer is quiet; every message offered,
// queued or refused, wakes it once it is armed, and only then.
TEST_F(TcpMessageBufferTest, AnOfferedMessageWakesAnArmedLoopAndAQuietBufferHasNone) {
    CLoopWaker waker;
    ASSERT_TRUE(waker.valid());
    m_buffer.SetLoopWaker(&waker);
    auto woken = [&] {
        pollfd event{waker.fd(), POLLIN, 0};
        return ::poll(&event, 1, 0) == 1;
    };
    EXPECT_TRUE(m_buffer.QuietForLoop());

    Push("unarmed", 0);
    EXPECT_FALSE(woken()) << "nobody sleeps: no signal";
    EXPECT_FALSE(m_buffer.QuietForLoop()) << "queued";
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(m_buffer.MarkSendMessage(out, priority));
    EXPECT_FALSE(m_buffer.QuietForLoop()) << "in flight";
    ASSERT_TRUE(m_buffer.UnmarkSendingMessage(priority, MESSAGE_SENT));
    EXPECT_TRUE(m_buffer.QuietForLoop());

    waker.Arm();
    Push("queued", 1);
    EXPECT_TRUE(woken());
    waker.Disarm();
    EXPECT_FALSE(woken()) << "disarming takes the signal";

    waker.Arm();
    m_buffer.CountRefusedMessage(2, CTcpMessageBuffer::kDropEmpty);
    EXPECT_TRUE(woken()) << "a refusal changes the counts the loop copies";
    waker.Disarm();
    m_buffer.SetLoopWaker(nullptr);
}

} // namespace
