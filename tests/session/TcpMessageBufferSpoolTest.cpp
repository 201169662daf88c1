#include <poll.h>
#include <unistd.h>

#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/OnlineClientConf.h"
#include "session/FixedLimitConf.h"
#include "session/LoopWaker.h"
#include "session/SendSpool.h"
#include "session/TcpMessageBuffer.h"
#include "support/ManualClock.h"
#include "support/WaitFor.h"

namespace {

constexpr int64_t kHourMs = 3600000;

class TcpMessageBufferSpoolTest : public ::testing::Test {
  protected:
    void SetUp() override { UseCountLimit(100); }
    void TearDown() override { CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr); }

    static void UseCountLimit(long limit) {
        CSingleton<COnlineClientConf>::SetInstanceForTest(new FixedLimitConf(limit));
    }

    std::unique_ptr<CTcpMessageBuffer> Attached(uint64_t maxBytes = 1 << 20,
                                                int64_t maxAgeMs = 168 * kHourMs) {
        auto buffer = std::make_unique<CTcpMessageBuffer>();
        CTcpMessageBuffer::stSpoolSettings settings;
        settings.dir = m_dir.path() + "/spool";
        settings.maxBytes = maxBytes;
        settings.maxAgeMs = maxAgeMs;
        std::string error;
        std::vector<std::string> notes;
        EXPECT_TRUE(buffer->AttachSpool(settings, error, notes)) << error;
        return buffer;
    }

    static bool Push(CTcpMessageBuffer& buffer, const std::string& type, unsigned priority,
                     size_t bytes = 1) {
        __SendMessage message;
        message.strType = type;
        message.strData.assign(bytes, 'x');
        message.nPushClock = static_cast<uint64_t>(olm::Clock().TickMs());
        return buffer.PushSpooled(message, priority);
    }

    // Sends up to `limit` messages in service order, a spool pass before each send as
    // the network loop does, and returns their types.
    static std::vector<std::string> Send(CTcpMessageBuffer& buffer, size_t limit = 1000) {
        std::vector<std::string> types;
        __SendMessage out;
        unsigned priority = 0;
        while (types.size() < limit) {
            buffer.SpoolPass();
            if (!buffer.MarkSendMessage(out, priority)) {
                break;
            }
            types.push_back(out.strType);
            EXPECT_TRUE(buffer.UnmarkSendingMessage(priority, MESSAGE_SENT));
        }
        buffer.SpoolPass();
        return types;
    }

    static std::vector<std::string> Names(const std::string& prefix, int from, int to) {
        std::vector<std::string> names;
        for (int i = from; i <= to; ++i) {
            names.push_back(prefix + std::to_string(i));
        }
        return names;
    }

    tarvo_test::TempDir m_dir;
    tarvo_test::ManualClock m_clock;
    tarvo_test::ScopedClock m_install{m_clock};
};

// The network loop may sleep only once nothing waits in the spool, no removal
// waits to be committed and the spool's figures (taken once a second) show it.
TEST_F(TcpMessageBufferSpoolTest, QuietForTheLoopOnceTheSpoolAndItsFiguresAreEmpty) {
    auto buffer = Attached();
    buffer->SpoolPass();
    EXPECT_TRUE(buffer->QuietForLoop()) << "nothing spooled";
    ASSERT_TRUE(Push(*buffer, "T_MSG_A", 1));
    m_clock.Advance(1000);
    buffer->SpoolPass(); // the figures count it
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(buffer->MarkSendMessage(out, priority));
    ASSERT_TRUE(buffer->UnmarkSendingMessage(priority, MESSAGE_SENT));
    EXPECT_FALSE(buffer->QuietForLoop()) << "its removal is not committed";
    buffer->SpoolPass();
    EXPECT_FALSE(buffer->QuietForLoop()) << "the figures still count it";
    m_clock.Advance(1000);
    buffer->SpoolPass();
    EXPECT_TRUE(buffer->QuietForLoop());

    CLoopWaker waker;
    buffer->SetLoopWaker(&waker);
    waker.Arm();
    ASSERT_TRUE(Push(*buffer, "T_MSG_B", 2));
    pollfd event{waker.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&event, 1, 0), 1) << "a spooled message wakes an armed loop";
    waker.Disarm();
    buffer->SetLoopWaker(nullptr);
}

// What was accepted and not sent comes back after a restart, in order, and what
// was sent does not.
TEST_F(TcpMessageBufferSpoolTest, UnsentMessagesSurviveARestartInOrder) {
    {
        auto buffer = Attached();
        for (const std::string& name : Names("m", 1, 6)) {
            ASSERT_TRUE(Push(*buffer, name, 2));
        }
        ASSERT_TRUE(Push(*buffer, "urgent", 0));
        EXPECT_EQ(Send(*buffer, 3), (std::vector<std::string>{"urgent", "m1", "m2"}));
        // The host dies here: nothing more is sent.
    }
    auto buffer = Attached();
    EXPECT_EQ(buffer->SpoolStats().restored, 4u);
    EXPECT_EQ(Send(*buffer), Names("m", 3, 6));
    EXPECT_EQ(buffer->SpoolStats().replayed, 4u);
    auto again = (buffer.reset(), Attached());
    EXPECT_EQ(again->SpoolStats().restored, 0u);
}

// The memory limits still hold; the spool keeps the rest and feeds the queues
// as they drain, and a higher priority still takes room in memory.
TEST_F(TcpMessageBufferSpoolTest, MemoryLimitsHoldWhileTheSpoolKeepsTheRest) {
    UseCountLimit(3);
    auto buffer = Attached();
    for (const std::string& name : Names("low", 1, 10)) {
        ASSERT_TRUE(Push(*buffer, name, 3));
    }
    EXPECT_EQ(buffer->GetBufferMsgCount(), 3u);
    ASSERT_TRUE(Push(*buffer, "high", 1));
    EXPECT_EQ(buffer->GetBufferMsgCount(), 3u);
    // Room in memory again, but a new message still waits behind its priority's.
    __SendMessage out;
    unsigned priority = 0;
    ASSERT_TRUE(buffer->MarkSendMessage(out, priority));
    EXPECT_EQ(out.strType, "high");
    ASSERT_TRUE(buffer->UnmarkSendingMessage(priority, MESSAGE_SENT));
    ASSERT_TRUE(Push(*buffer, "low11", 3));
    EXPECT_EQ(Send(*buffer), Names("low", 1, 11));
    for (unsigned priority = 0; priority < CTcpMessageBuffer::kQueueCount; ++priority) {
        const auto counts = buffer->CountsOf(priority);
        for (uint64_t dropped : counts.dropped) {
            EXPECT_EQ(dropped, 0u) << priority;
        }
    }
}

// A long backlog waits in the spool, not in memory, even where the memory limits
// would take it.
TEST_F(TcpMessageBufferSpoolTest, ALongBacklogCostsNoMemory) {
    UseCountLimit(4000);
    auto buffer = Attached();
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(Push(*buffer, "m" + std::to_string(i), 2));
    }
    EXPECT_LE(buffer->GetBufferMsgCount(), 128u);
    const std::vector<std::string> sent = Send(*buffer);
    ASSERT_EQ(sent.size(), 600u);
    EXPECT_EQ(sent.back(), "m599");
}

TEST_F(TcpMessageBufferSpoolTest, HalfHourTrimSparesSpooledMessages) {
    auto buffer = Attached();
    for (const std::string& name : Names("s", 1, 12)) {
        ASSERT_TRUE(Push(*buffer, name, 2));
    }
    __SendMessage plain;
    plain.strType = "plain";
    plain.strData = "x";
    plain.nPushClock = static_cast<uint64_t>(m_clock.TickMs());
    ASSERT_TRUE(buffer->PushMessage(plain, 3, false, false));
    m_clock.Advance(2 * kHourMs);
    buffer->ReapLruSendQueue();
    EXPECT_EQ(buffer->CountsOf(3).dropped[CTcpMessageBuffer::kDropAged], 1u);
    EXPECT_EQ(buffer->CountsOf(2).dropped[CTcpMessageBuffer::kDropAged], 0u);
    EXPECT_EQ(Send(*buffer), Names("s", 1, 12));
}

// The spool's limit drops the oldest of the lowest priority below the new one,
// in memory too, counted; a message with nothing below it to evict is refused.
TEST_F(TcpMessageBufferSpoolTest, FullSpoolDropsByTheBuffersRule) {
    const uint64_t row = CSendSpool::RowBytes([] {
        __SendMessage m;
        m.strType = "aN";
        m.strData = std::string(10, 'x');
        return m;
    }());
    auto buffer = Attached(3 * row);
    ASSERT_TRUE(Push(*buffer, "l1", 4, 10));
    ASSERT_TRUE(Push(*buffer, "l2", 4, 10));
    ASSERT_TRUE(Push(*buffer, "m1", 2, 10));
    EXPECT_FALSE(Push(*buffer, "l3", 4, 10));
    ASSERT_TRUE(Push(*buffer, "h1", 1, 10));
    EXPECT_EQ(buffer->SpoolStats().droppedFull, 2u);
    EXPECT_EQ(Send(*buffer), (std::vector<std::string>{"h1", "m1", "l2"}));
}

TEST_F(TcpMessageBufferSpoolTest, AgedMessagesLeaveMemoryAndSpool) {
    auto buffer = Attached(1 << 20, kHourMs);
    ASSERT_TRUE(Push(*buffer, "old", 2));
    m_clock.Advance(kHourMs / 2);
    ASSERT_TRUE(Push(*buffer, "young", 2));
    m_clock.Advance(kHourMs / 2 + 1);
    buffer->SpoolPass();
    EXPECT_EQ(buffer->SpoolStats().droppedAged, 1u);
    EXPECT_EQ(Send(*buffer), std::vector<std::string>{"young"});
}

// With the spool, what was restored counts beside what was submitted, and what
// waits in the spool counts as queued: submitted + restored = sent + dropped +
// queued for each priority, through restores, a spool backlog, evictions (of an
// earlier row and of a row of the same batch), a refusal, sends and aging.
TEST_F(TcpMessageBufferSpoolTest, CountsAddUpWithTheSpool) {
    auto addUp = [](CTcpMessageBuffer& buffer, const char* when) {
        for (unsigned p = 0; p < CTcpMessageBuffer::kQueueCount; ++p) {
            const CTcpMessageBuffer::stPriorityCounts c = buffer.CountsOf(p);
            uint64_t dropped = 0;
            for (uint64_t d : c.dropped) {
                dropped += d;
            }
            EXPECT_EQ(c.submitted + c.restored, c.sent + dropped + c.queued)
                << when << ", priority " << p;
        }
    };
    {
        auto first = Attached();
        for (const std::string& name : Names("r", 1, 5)) {
            ASSERT_TRUE(Push(*first, name, 3, 10));
        }
        EXPECT_EQ(Send(*first, 2).size(), 2u);
    }
    UseCountLimit(2); // so part of what waits is in the spool only
    const uint64_t row = CSendSpool::RowBytes([] {
        __SendMessage m;
        m.strType = "rN";
        m.strData = std::string(10, 'x');
        return m;
    }());
    auto buffer = Attached(4 * row, kHourMs);
    EXPECT_EQ(buffer->CountsOf(3).restored, 3u);
    addUp(*buffer, "restored");
    std::vector<__SendMessage> messages(3);
    const char* const names[] = {"b1", "b2", "b3"};
    std::vector<CTcpMessageBuffer::stSpoolPush> batch;
    for (size_t i = 0; i < messages.size(); ++i) {
        messages[i].strType = names[i];
        messages[i].strData = std::string(10, 'x');
        batch.push_back({&messages[i], i == 0 ? 4u : 0u, false});
    }
    // b1 fills the spool; b2 evicts b1, b3 the oldest restored row.
    buffer->PushSpooledBatch(batch);
    for (const auto& push : batch) {
        EXPECT_TRUE(push.queued);
    }
    addUp(*buffer, "batch");
    EXPECT_FALSE(Push(*buffer, "x1", 4, 10)); // nothing below it to evict
    addUp(*buffer, "refused");
    EXPECT_EQ(Send(*buffer, 3), (std::vector<std::string>{"b2", "b3", "r4"}));
    addUp(*buffer, "sent");
    m_clock.Advance(kHourMs + 1);
    buffer->SpoolPass();
    addUp(*buffer, "aged");
    EXPECT_EQ(buffer->CountsOf(4).dropped[CTcpMessageBuffer::kDropEvicted], 1u);
    EXPECT_EQ(buffer->CountsOf(4).dropped[CTcpMessageBuffer::kDropFull], 1u);
    EXPECT_EQ(buffer->CountsOf(3).dropped[CTcpMessageBuffer::kDropEvicted], 1u);
    EXPECT_EQ(buffer->CountsOf(3).dropped[CTcpMessageBuffer::kDropAged], 1u);
    EXPECT_EQ(buffer->CountsOf(3).queued, 0u);
}

// An empty spool is no file: the database is made with the first message and
// removed at a clean stop that leaves it empty; one with rows is kept.
TEST_F(TcpMessageBufferSpoolTest, AnEmptySpoolIsNoFileUntilItsFirstMessage) {
    const std::string path = m_dir.path() + "/spool/" + CSendSpool::kFileName;
    auto exists = [&path] { return ::access(path.c_str(), F_OK) == 0; };
    auto buffer = Attached();
    EXPECT_FALSE(exists());
    ASSERT_TRUE(Push(*buffer, "first", 2));
    EXPECT_TRUE(exists());
    EXPECT_EQ(Send(*buffer), std::vector<std::string>{"first"});
    buffer.reset();
    EXPECT_FALSE(exists());
    buffer = Attached();
    ASSERT_TRUE(Push(*buffer, "kept", 2));
    buffer.reset();
    ASSERT_TRUE(exists());
    buffer = Attached();
    EXPECT_EQ(buffer->SpoolStats().restored, 1u);
    EXPECT_EQ(Send(*buffer), std::vector<std::string>{"kept"});
}

// A spool that cannot be written (here: another writer holds it) leaves the
// messages in memory, counted, and is used again once it can be.
TEST_F(TcpMessageBufferSpoolTest, UnwritableSpoolKeepsMessagesInMemoryAndResumes) {
    auto buffer = Attached();
    sqlite3* other = nullptr;
    const std::string path = m_dir.path() + "/spool/" + CSendSpool::kFileName;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(Push(*buffer, "memory-only", 2));
    EXPECT_EQ(buffer->SpoolStats().writeFailed, 1u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(Push(*buffer, "durable", 2));
    EXPECT_EQ(buffer->SpoolStats().writeFailed, 1u);
    buffer.reset();
    EXPECT_EQ(Send(*Attached()), std::vector<std::string>{"durable"});
}

} // namespace
