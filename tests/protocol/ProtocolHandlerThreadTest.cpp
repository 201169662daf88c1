#include "protocol/ProtocolHandlerThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/Monitor.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "olm/ThreadUtil.h"
#include "support/FakeIpc.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/WaitFor.h"

namespace {

// Online configuration: a fixed receive-queue limit and a switchable heavy mode.
class FakeOnlineConf : public COnlineClientConf {
  public:
    // Only the receive queue's base is mapped to the scripted limit; other bases come back
    // unchanged, so unrelated queues are not affected.
    long CalcMaxCountWithQueueSizeRatio(long base) override {
        return base == CProtocolHandlerThread::kQueueBase ? limit.load() : base;
    }
    bool IsHeavyModeEnabled() override { return heavy.load(); }

    // Atomic, since a dispatcher running on its own thread may read them while the test changes
    // them.
    std::atomic<long> limit{5000};
    std::atomic<bool> heavy{false};
};

// Health counters: returns the running total the test scripts.
class FakeMtIntf : public CMtIntf {
  public:
    // Returns the scripted total first and raises it afterwards: with nextTotal at 100 the call
    // returns 100 and the next one 101.
    unsigned long AddExceptonInfo(const std::string& name, unsigned long count, bool,
                                  bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(name + "+" + std::to_string(count));
        return nextTotal++;
    }

    std::mutex mutex;
    std::vector<std::string> calls; // guarded by mutex
    unsigned long nextTotal = 1;    // guarded by mutex
};

// Monitor: keeps the real point registry, records heartbeats.
class FakeMonitor : public CMonitor {
  public:
    void SetThreadHeartbeat(unsigned int, const std::string& name, int timeoutSec) override {
        // Name and timeout are joined, so a heartbeat reads like Protocol/1800.
        beats.push_back(name + "/" + std::to_string(timeoutSec));
    }
    std::vector<std::string> beats;
};

// Writes "name:payload" into a shared call log.
class RecordingHandler : public IProtocolHandler {
  public:
    RecordingHandler(std::string name, std::vector<std::string>& calls)
        : m_name(std::move(name)), m_calls(calls) {}
    void handler(const std::string& payload) override { m_calls.push_back(m_name + ":" + payload); }

  private:
    std::string m_name;
    std::vector<std::string>& m_calls;
};

using tarvo_test::LogCapture;

// Inserts its arguments without escaping them. Tests use this to put JSON escapes into a type, and
// callers must otherwise avoid quotes and backslashes. Without an object id the obj_id member is
// left out entirely.
std::string Envelope(const std::string& type, const std::string& data,
                     const std::string& objId = std::string()) {
    std::string text = "{\"type\":\"" + type + "\",\"safe_mode\":0,";
    if (!objId.empty()) {
        text += "\"obj_id\":\"" + objId + "\",";
    }
    return text + "\"data\":\"" + data + "\"}";
}

class ProtocolHandlerThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_conf = new FakeOnlineConf;
        m_mt = new FakeMtIntf;
        m_ipc = new tarvo_test::FakeIpc;
        CSingleton<COnlineClientConf>::SetInstanceForTest(m_conf);
        CSingleton<CMtIntf>::SetInstanceForTest(m_mt);
        CSingleton<CIpc>::SetInstanceForTest(m_ipc);
    }
    void TearDown() override {
        // The dispatcher goes first, because its destructor still signs off from the IPC fake and
        // the other services must be there until then.
        m_manual.reset();
        // The ratio is process-wide and PacingTest changes it; left alone, it would stretch the
        // pauses of later tests.
        olm::CThreadUtil::SetSleepRatio(1);
        CSingleton<CIpc>::SetInstanceForTest(nullptr);
        CSingleton<CMtIntf>::SetInstanceForTest(nullptr);
        CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr);
    }

    // A dispatcher without its thread whose passes neither pause nor wait.
    CProtocolHandlerThread* Manual() {
        m_manual.reset(new CProtocolHandlerThread([](unsigned) {}, false, [](unsigned) {}));
        return m_manual.get();
    }

    FakeOnlineConf* m_conf = nullptr;
    FakeMtIntf* m_mt = nullptr;
    tarvo_test::FakeIpc* m_ipc = nullptr;
    std::unique_ptr<CProtocolHandlerThread> m_manual;
};

// With a limit of 3 the first three packets stay and every later one is dropped and counted. The
// log line appears when the total leaves 1 on division by 100, so 1, 101 and 201 are logged but 2
// and 100 are not.
TEST_F(ProtocolHandlerThreadTest, FullQueueDropsNewestAndLogsEveryHundredthTotal) {
    m_conf->limit = 3;
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler handler("h", calls);
    dispatch->AddProtocolHandler("T_MSG_A", &handler);
    for (const char* data : {"1", "2", "3"}) {
        dispatch->AddProtocolPacket(Envelope("T_MSG_A", data));
    }
    EXPECT_EQ("NetWork==>RecvList size:3", dispatch->GetMonitorInfo());

    // The host's running total decides the log line, not a local count.
    struct {
        unsigned long total;
        size_t logged;
    } const rows[] = {{1, 1}, {2, 0}, {100, 0}, {101, 1}, {201, 1}};
    for (const auto& row : rows) {
        LogCapture log;
        m_mt->nextTotal = row.total;
        dispatch->AddProtocolPacket(Envelope("T_MSG_A", "dropped"));
        EXPECT_EQ(row.logged, log.CountEndingWith(3, "network drop recv mess count " +
                                                         std::to_string(row.total)))
            << row.total;
    }
    // Each of the five drops is counted, including the ones that were not logged.
    EXPECT_EQ(std::vector<std::string>(5, "network_drop_recv_msg+1"), m_mt->calls);

    m_conf->limit = 4; // the limit is read anew for every packet
    dispatch->AddProtocolPacket(Envelope("T_MSG_A", "4"));
    EXPECT_EQ("NetWork==>RecvList size:4", dispatch->GetMonitorInfo());
    while (dispatch->RunOnce()) {
    }
    // The packets marked "dropped" are missing and the others kept their order of arrival.
    EXPECT_EQ((std::vector<std::string>{"h:1", "h:2", "h:3", "h:4"}), calls);
}

// Frames may be 5 MiB each: the count limit alone would let the queue take 25 GiB.
TEST_F(ProtocolHandlerThreadTest, QueuedBytesAreBoundedBesideTheCount) {
    CProtocolHandlerThread* dispatch = Manual();
    const std::size_t big = 4u << 20;
    // Integer division rounds down, so what is left of the budget after this many packets is
    // smaller than one more packet. The count limit stays at its default and must not be reached
    // first.
    const std::size_t fitting = CProtocolHandlerThread::kQueueByteBudget / big;
    for (std::size_t i = 0; i < fitting; ++i) {
        dispatch->AddProtocolPacket(std::string(big, 'x'));
    }
    EXPECT_TRUE(m_mt->calls.empty());

    dispatch->AddProtocolPacket(std::string(big, 'x'));
    EXPECT_EQ(std::vector<std::string>{"network_drop_recv_msg+1"}, m_mt->calls);
    EXPECT_EQ("NetWork==>RecvList size:" + std::to_string(fitting), dispatch->GetMonitorInfo());

    // The packet is no valid envelope, but it still leaves the queue and counts as a pass with
    // work.
    ASSERT_TRUE(dispatch->RunOnce()); // taking one frees its bytes
    dispatch->AddProtocolPacket(std::string(big, 'x'));
    EXPECT_EQ(1u, m_mt->calls.size());
}

// Registering the same pair again succeeds without a second call per message. Registrations are
// kept per type, so taking "first" away from T_MSG_B leaves it in place for T_MSG_C.
TEST_F(ProtocolHandlerThreadTest, HandlersRunInRegistrationOrderOncePerRegistration) {
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler first("first", calls), second("second", calls);
    EXPECT_TRUE(dispatch->AddProtocolHandler("T_MSG_B", &first));
    EXPECT_TRUE(dispatch->AddProtocolHandler("T_MSG_B", &second));
    EXPECT_TRUE(dispatch->AddProtocolHandler("T_MSG_B", &first)); // already there: not again
    EXPECT_TRUE(dispatch->AddProtocolHandler("T_MSG_C", &first));

    dispatch->AddProtocolPacket(Envelope("T_MSG_B", "x"));
    dispatch->AddProtocolPacket(Envelope("T_MSG_C", "y"));
    EXPECT_TRUE(dispatch->RunOnce());
    EXPECT_TRUE(dispatch->RunOnce());
    EXPECT_FALSE(dispatch->RunOnce());
    EXPECT_EQ((std::vector<std::string>{"first:x", "second:x", "first:y"}), calls);

    calls.clear();
    EXPECT_TRUE(dispatch->RemoveProtocolHandler("T_MSG_B", &first));
    EXPECT_TRUE(dispatch->RemoveProtocolHandler("T_MSG_B", &first)); // none left: still true
    std::string type = "T_MSG_B", data = "z";
    // CallbackHandler runs the handlers at once, without the queue, so no RunOnce is needed.
    dispatch->CallbackHandler(type, data);
    type = "T_MSG_C";
    dispatch->CallbackHandler(type, data);
    EXPECT_EQ((std::vector<std::string>{"second:z", "first:z"}), calls);
}

TEST_F(ProtocolHandlerThreadTest, RegistrationRejectsEmptyTypeAndNullHandler) {
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler handler("h", calls);
    EXPECT_FALSE(dispatch->AddProtocolHandler("", &handler));
    EXPECT_FALSE(dispatch->AddProtocolHandler("T_MSG_D", nullptr));
    EXPECT_FALSE(dispatch->RemoveProtocolHandler("", &handler));
    EXPECT_FALSE(dispatch->RemoveProtocolHandler("T_MSG_D", nullptr));

    LogCapture log;
    std::string type, data = "p";
    dispatch->CallbackHandler(type, data);
    // An empty type finds no handler and is logged with nothing after the colon.
    EXPECT_EQ(1u, log.CountEndingWith(4, "ProtocolHandler Find NULL : "));
    EXPECT_TRUE(calls.empty());
}

TEST_F(ProtocolHandlerThreadTest, TypeWithoutHandlerIsLoggedWhereverItSorts) {
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler handler("h", calls);
    dispatch->AddProtocolHandler("T_MSG_B", &handler);
    dispatch->AddProtocolHandler("T_MSG_D", &handler);
    // These types sort before, between and after the registered ones, extend one of them, or are a
    // prefix of both. A lookup that settled for the nearest entry would call the wrong handler for
    // some of them.
    for (const char* type : {"T_MSG_A", "T_MSG_C", "T_MSG_E", "T_MSG_B_X", "T_MSG_"}) {
        LogCapture log;
        dispatch->AddProtocolPacket(Envelope(type, "p"));
        ASSERT_TRUE(dispatch->RunOnce());
        EXPECT_EQ(1u, log.CountEndingWith(4, std::string("ProtocolHandler Find NULL : ") + type))
            << type;
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(5u, m_ipc->Sent().size()); // the copy goes out before the lookup
}

// In the envelope the type holds a backslash and an n, which the JSON parser turns into a line
// feed. The log must turn it back into the two characters, or one message could fill two log
// lines. The second packet has no data and so takes the failure path, which logs its type too.
TEST_F(ProtocolHandlerThreadTest, ServerGivenTypesAreEscapedInTheLog) {
    CProtocolHandlerThread* dispatch = Manual();
    LogCapture log;
    // The JSON escape puts a real line break into the type.
    dispatch->AddProtocolPacket(Envelope("T_MSG_X\\n2026-01-01 00:00:00.000 [2] forged", "p"));
    dispatch->AddProtocolPacket("{\"type\":\"T_MSG_Y\\r\\nforged\"}"); // no data
    while (dispatch->RunOnce()) {
    }
    const std::string escaped = "T_MSG_X\\n2026-01-01 00:00:00.000 [2] forged";
    EXPECT_EQ(1u, log.CountEndingWith(4, "GetMessage : " + escaped)) << log.All();
    EXPECT_EQ(1u, log.CountEndingWith(4, "ProtocolHandler Find NULL : " + escaped)) << log.All();
    EXPECT_EQ(1u, log.CountEndingWith(2, "CProtocol::Deserialize Fail : T_MSG_Y\\r\\nforged"))
        << log.All();
    // Covers every captured record, including lines that the counts above do not look for.
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.second.find_first_of("\r\n"), std::string::npos) << record.second;
    }
}

// An object id in the envelope changes the type: T_MSG_SCAN becomes T_MSG_SCAN_WITH_OBJ_ID, which
// picks another handler and another sender name. The same type without an id goes to the plain
// handler.
TEST_F(ProtocolHandlerThreadTest, ObjectMessagesAreRelayedUnderTheObjectSenderName) {
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler plain("plain", calls), object("object", calls);
    dispatch->AddProtocolHandler("T_MSG_SCAN", &plain);
    dispatch->AddProtocolHandler("T_MSG_SCAN_WITH_OBJ_ID", &object);

    dispatch->AddProtocolPacket(Envelope("T_MSG_SCAN", "p"));
    dispatch->AddProtocolPacket(Envelope("T_MSG_SCAN", "o", "container-7"));
    ASSERT_TRUE(dispatch->RunOnce());
    ASSERT_TRUE(dispatch->RunOnce());

    const std::vector<tarvo_test::SentIpcMsg> copies = m_ipc->Sent();
    ASSERT_EQ(2u, copies.size());
    EXPECT_EQ("protocol_ipc_client", copies[0].sender);
    EXPECT_EQ("T_MSG_SCAN", copies[0].type);
    EXPECT_EQ("p", copies[0].data);
    EXPECT_EQ("protocol_ipc_client_with_obj_id", copies[1].sender);
    EXPECT_EQ("T_MSG_SCAN_WITH_OBJ_ID", copies[1].type);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("plain:p", calls[0]);
    EXPECT_EQ(0u, calls[1].rfind("object:", 0));
    // Skips the seven characters of "object:" that the recording handler put in front.
    EXPECT_EQ(copies[1].data, calls[1].substr(7)); // handlers see what the clients see
}

// The type already ends in _WITH_OBJ_ID, yet the copy carries the plain sender name, so on this
// path the ending does not choose the sender. Relay and handler call happen inside
// ReDistributePkt, without a pass of the dispatcher.
TEST_F(ProtocolHandlerThreadTest, ReDistributeRelaysUnderThePlainNameWithoutArrivalLog) {
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler handler("h", calls);
    dispatch->AddProtocolHandler("T_MSG_X_WITH_OBJ_ID", &handler);

    LogCapture log;
    std::string type = "T_MSG_X_WITH_OBJ_ID", data = "again";
    dispatch->ReDistributePkt(type, data);

    const std::vector<tarvo_test::SentIpcMsg> copies = m_ipc->Sent();
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("protocol_ipc_client", copies[0].sender);
    EXPECT_EQ((std::vector<std::string>{"h:again"}), calls);
    EXPECT_EQ(0u, log.CountEndingWith(4, "GetMessage : T_MSG_X_WITH_OBJ_ID"));
}

// Filtering concerns the log alone: the two filtered types are still relayed and handled. Of five
// packets three are valid, hence three copies and three calls.
TEST_F(ProtocolHandlerThreadTest, ArrivalLogSkipsFilteredTypesAndBadEnvelopesReachNobody) {
    CProtocolHandlerThread* dispatch = Manual();
    std::vector<std::string> calls;
    RecordingHandler handler("h", calls);
    for (const char* type : {"T_MSG_FILE_GET", "T_MSG_PLUGIN_HEARTS_ACK", "T_MSG_POLICY"}) {
        dispatch->AddProtocolHandler(type, &handler);
    }
    LogCapture log;
    dispatch->AddProtocolPacket(Envelope("T_MSG_FILE_GET", "f"));
    dispatch->AddProtocolPacket(Envelope("T_MSG_PLUGIN_HEARTS_ACK", "a"));
    dispatch->AddProtocolPacket(Envelope("T_MSG_POLICY", "p"));
    dispatch->AddProtocolPacket("{\"type\":\"T_MSG_POLICY\"}"); // no data
    dispatch->AddProtocolPacket("not json");
    while (dispatch->RunOnce()) {
    }

    EXPECT_EQ((std::vector<std::string>{"h:f", "h:a", "h:p"}), calls);
    EXPECT_EQ(3u, m_ipc->Sent().size());
    EXPECT_EQ(0u, log.CountEndingWith(4, "GetMessage : T_MSG_FILE_GET"));
    EXPECT_EQ(0u, log.CountEndingWith(4, "GetMessage : T_MSG_PLUGIN_HEARTS_ACK"));
    EXPECT_EQ(1u, log.CountEndingWith(4, "GetMessage : T_MSG_POLICY"));
    EXPECT_EQ(1u, log.CountEndingWith(2, "CProtocol::Deserialize Fail : T_MSG_POLICY"));
    // Text that is not JSON has no type, so its line ends right after the colon. The failure above
    // ends in its type and is not counted here.
    EXPECT_EQ(1u, log.CountEndingWith(2, "CProtocol::Deserialize Fail : "));
}

// The inner block limits the dispatcher's life, so that the fakes can be asked both during it and
// after its destruction.
TEST_F(ProtocolHandlerThreadTest, RegistersWithHostServicesAndLeavesThemOnDestruction) {
    auto* monitor = new FakeMonitor;
    CSingleton<CMonitor>::SetInstanceForTest(monitor);
    {
        CProtocolHandlerThread dispatch([](unsigned) {}, false, [](unsigned) {});
        // The cast gives the address of the interface part, which is the pointer that was
        // registered and may differ from the address of the whole object.
        EXPECT_EQ(static_cast<CIpcClientPriIntf*>(&dispatch), m_ipc->Registered());
        EXPECT_EQ("protocol_ipc_client", m_ipc->RegisteredName());
        EXPECT_EQ(1, m_ipc->RegisteredType());
        dispatch.AddProtocolPacket(Envelope("T_MSG_A", "1"));
        EXPECT_EQ((std::vector<std::string>{"NetWork==>RecvList size:1"}),
                  monitor->CollectMonitorTexts());
        dispatch.RunOnce();
        // One pass gives one heartbeat.
        EXPECT_EQ((std::vector<std::string>{"Protocol/1800"}), monitor->beats);
    }
    EXPECT_EQ(nullptr, m_ipc->Registered());
    EXPECT_TRUE(monitor->CollectMonitorTexts().empty());
    CSingleton<CMonitor>::SetInstanceForTest(nullptr);
}

// Pacing: the pause of each pass decides the dispatch rate. The recorded pauses
// drive a manual clock, so a simulated second takes no real time.
struct PacingCase {
    const char* name;
    bool heavy;
    int sleepRatio;
    unsigned firstPauseMs;
    // Follows from the pause, as one packet is dispatched per pass: 1000 / 20 gives 50, and 1000 /
    // 200 gives 5.
    unsigned dispatchedPerSecond;
};

// Test names and failure lines show the case's name, not its bytes.
void PrintTo(const PacingCase& c, std::ostream* os) {
    *os << c.name;
}

class PacingTest : public ProtocolHandlerThreadTest,
                   public ::testing::WithParamInterface<PacingCase> {};

// Pause and idle wait both advance the clock, so each pass costs exactly the time the dispatcher
// asked for. Heavy mode shortens the pause only while packets are waiting.
TEST_P(PacingTest, PauseFollowsHeavyModeBacklogAndSleepRatio) {
    const PacingCase& c = GetParam();
    m_conf->heavy = c.heavy;
    olm::CThreadUtil::SetSleepRatio(c.sleepRatio);
    tarvo_test::ManualClock clock;
    CProtocolHandlerThread dispatch([&clock](unsigned ms) { clock.Advance(ms); }, false,
                                    [&clock](unsigned ms) { clock.Advance(ms); });
    // More packets than the fastest case can dispatch in a second, 50, so the queue does not run
    // dry while the rate is measured.
    for (int i = 0; i < 200; ++i) {
        dispatch.AddProtocolPacket(Envelope("T_MSG_A", std::to_string(i)));
    }

    EXPECT_EQ(c.firstPauseMs, dispatch.NextPauseMs());
    const int64_t start = clock.TickMs();
    unsigned dispatched = 0;
    while (clock.TickMs() - start < 1000) {
        dispatched += dispatch.RunOnce() ? 1 : 0;
    }
    EXPECT_EQ(c.dispatchedPerSecond, dispatched);

    // An empty queue never takes the short pause.
    while (dispatch.RunOnce()) {
    }
    // With ratio 3 in heavy mode the pause was 20 ms during the backlog and is 300 ms now that the
    // queue is empty.
    EXPECT_EQ(100u * static_cast<unsigned>(c.sleepRatio), dispatch.NextPauseMs());
}

INSTANTIATE_TEST_SUITE_P(Cases, PacingTest,
                         ::testing::Values(PacingCase{"Normal", false, 1, 100, 10},
                                           PacingCase{"NormalSlowedByRatio", false, 2, 200, 5},
                                           PacingCase{"HeavyWithBacklog", true, 1, 20, 50},
                                           PacingCase{"HeavyIgnoresRatio", true, 3, 20, 50}),
                         [](const ::testing::TestParamInfo<PacingCase>& info) {
                             return info.param.name;
                         });

// Idle passes, on a simulated clock: packets arrive at scripted times while the
// dispatcher waits or pauses. An empty queue costs one wakeup per idle wait, the
// heartbeat still comes at least once a second, and every dispatch comes a full
// pause after its packet arrived and after the dispatch before it.
class ClockedMonitor : public CMonitor {
  public:
    // Keeps a reference to the test's clock variable, so each heartbeat is stamped with the
    // simulated time at which it came.
    explicit ClockedMonitor(const int64_t& nowMs) : m_nowMs(nowMs) {}
    void SetThreadHeartbeat(unsigned int, const std::string&, int) override {
        beatsAtMs.push_back(m_nowMs);
    }
    std::vector<int64_t> beatsAtMs;

  private:
    const int64_t& m_nowMs;
};

TEST_F(ProtocolHandlerThreadTest, EmptyQueueWaitsForPacketsYetEveryDispatchFollowsAFullPause) {
    int64_t nowMs = 0;
    auto* monitor = new ClockedMonitor(nowMs);
    CSingleton<CMonitor>::SetInstanceForTest(monitor);
    const std::vector<int64_t> arrivalsMs = {50, 60, 70, 12500, 12550, 25000};
    std::size_t arrived = 0;
    std::vector<unsigned> pauses;
    CProtocolHandlerThread* dispatcher = nullptr;
    auto moveTo = [&](int64_t untilMs) {
        nowMs = untilMs;
        for (; arrived < arrivalsMs.size() && arrivalsMs[arrived] <= nowMs; ++arrived) {
            dispatcher->AddProtocolPacket(Envelope("T_MSG_A", std::to_string(arrivalsMs[arrived])));
        }
    };
    auto pause = [&](unsigned ms) {
        pauses.push_back(ms);
        moveTo(nowMs + ms);
    };
    auto idleWait = [&](unsigned maxMs) { // returns early when a packet arrives
        const int64_t timeout = nowMs + maxMs;
        moveTo(arrived < arrivalsMs.size() ? std::min(timeout, arrivalsMs[arrived]) : timeout);
    };
    std::vector<std::string> calls;
    {
        CProtocolHandlerThread dispatch(pause, false, idleWait);
        dispatcher = &dispatch;
        class TimedHandler : public IProtocolHandler {
          public:
            TimedHandler(const int64_t& now, std::vector<std::string>& calls)
                : m_now(now), m_calls(calls) {}
            void handler(const std::string& payload) override {
                m_calls.push_back(payload + "@" + std::to_string(m_now));
            }

          private:
            const int64_t& m_now;
            std::vector<std::string>& m_calls;
        } handler(nowMs, calls);
        dispatch.AddProtocolHandler("T_MSG_A", &handler);
        while (nowMs < 26000) {
            dispatch.RunOnce();
        }
    }
    EXPECT_EQ((std::vector<std::string>{"50@150", "60@250", "70@350", "12500@12600", "12550@12700",
                                        "25000@25100"}),
              calls);
    EXPECT_EQ(std::vector<unsigned>(6, 100), pauses); // no pause without a packet
    // Idle, the heartbeat comes every 10 s.
    EXPECT_EQ((std::vector<int64_t>{150, 250, 350, 10350, 12600, 12700, 22700, 25100, 35100}),
              monitor->beatsAtMs);
    CSingleton<CMonitor>::SetInstanceForTest(nullptr);
}

// The real idle wait, made longer than any test bound: only the wakeup by a new
// packet or by the stop request can end it in time.
TEST_F(ProtocolHandlerThreadTest, QueuedPacketAndStopWakeTheIdleThread) {
    std::vector<std::string> calls;
    std::mutex callsMutex;
    // Handlers run on the dispatcher's thread here while the test reads the count, so both take
    // the same mutex.
    class LockedHandler : public IProtocolHandler {
      public:
        LockedHandler(std::vector<std::string>& calls, std::mutex& mutex)
            : m_calls(calls), m_mutex(mutex) {}
        void handler(const std::string& payload) override {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(payload);
        }

      private:
        std::vector<std::string>& m_calls;
        std::mutex& m_mutex;
    } handler(calls, callsMutex);
    auto callCount = [&] {
        std::lock_guard<std::mutex> lock(callsMutex);
        return calls.size();
    };

    // Without a third argument the dispatcher uses its real idle wait. The thread is not started
    // yet, so the wait time and the handler are in place before its first pass.
    auto dispatch = std::make_unique<CProtocolHandlerThread>([](unsigned) {}, false);
    // One hour.
    dispatch->SetIdleWaitMs(3600 * 1000);
    dispatch->AddProtocolHandler("T_MSG_A", &handler);
    ASSERT_TRUE(dispatch->startThread());
    for (const char* data : {"1", "2"}) { // the second comes while the thread idles
        dispatch->AddProtocolPacket(Envelope("T_MSG_A", data));
        // The text doubles as the expected count. Waiting for the first call before sending the
        // second packet gives the thread an empty queue to idle on.
        ASSERT_TRUE(tarvo_test::WaitFor([&] { return callCount() == std::stoul(data); })) << data;
    }

    // The stopper owns everything it touches, so it may outlive the test if it hangs.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    // Destruction stops the thread and could block if the wakeup failed, so it runs on a thread of
    // its own while the test waits with a bound.
    std::thread stopper([owned = std::move(dispatch), destroyed]() mutable {
        owned.reset();
        *destroyed = true;
    });
    if (!tarvo_test::WaitFor([&] { return destroyed->load(); })) {
        // Must come before FAIL returns, because destroying a thread that is still joinable ends
        // the process.
        stopper.detach(); // still blocked: leave it rather than hang the suite
        FAIL() << "the stop request did not wake the idle wait";
    }
    stopper.join();
}

// The scenario of a removal racing a running dispatch: the first handler of the
// type holds the dispatch until a removal of the second handler has been asked
// for (and, if removal does not wait for running handlers, has returned).
struct RemovalRace {
    std::atomic<bool> holding{false};
    std::atomic<bool> removing{false};
    std::atomic<bool> removalReturned{false};
    std::atomic<int> watchedCalls{0};
    std::atomic<int> lateCalls{0};
};

class HoldingHandler : public IProtocolHandler {
  public:
    explicit HoldingHandler(RemovalRace& race) : m_race(race) {}
    void handler(const std::string&) override {
        m_race.holding = true;
        tarvo_test::WaitFor([this] { return m_race.removing.load(); });
        // This wait has to be short. If removal waits for running handlers, it cannot return while
        // this one holds the dispatch, and the 100 ms simply pass. On later dispatches both flags
        // are already set and neither wait holds anything up.
        tarvo_test::WaitFor([this] { return m_race.removalReturned.load(); },
                            std::chrono::milliseconds(100));
    }

  private:
    RemovalRace& m_race;
};

class WatchedHandler : public IProtocolHandler {
  public:
    explicit WatchedHandler(RemovalRace& race) : m_race(race) {}
    void handler(const std::string&) override {
        ++m_race.watchedCalls;
        if (m_race.removalReturned.load()) {
            ++m_race.lateCalls;
        }
    }

  private:
    RemovalRace& m_race;
};

TEST_F(ProtocolHandlerThreadTest, RemovedHandlerIsNeverCalledAfterRemovalReturned) {
    RemovalRace race;
    HoldingHandler holding(race);
    WatchedHandler watched(race);
    // Declared after the handlers, so it is destroyed first and its thread has stopped before they
    // go away.
    CProtocolHandlerThread dispatch([](unsigned) { std::this_thread::yield(); }, true);
    // The order matters: the holding handler runs first, so the removal is asked for while the
    // watched one is still due in the same dispatch.
    ASSERT_TRUE(dispatch.AddProtocolHandler("T_MSG_HOT", &holding));
    ASSERT_TRUE(dispatch.AddProtocolHandler("T_MSG_HOT", &watched));

    dispatch.AddProtocolPacket(Envelope("T_MSG_HOT", "q"));
    // Without this wait the removal could finish before the dispatch begins, and the watched
    // handler would not be called even once.
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return race.holding.load(); }));
    std::thread remover([&] {
        // Set before the call, because the holding handler waits for it and the call itself may
        // block until that handler is done.
        race.removing = true;
        dispatch.RemoveProtocolHandler("T_MSG_HOT", &watched);
        race.removalReturned = true;
    });
    remover.join();
    // The dispatch that was running when the removal began finished first.
    EXPECT_EQ(1, race.watchedCalls.load());

    // Later messages, on the thread and re-injected, reach only the holder.
    dispatch.AddProtocolPacket(Envelope("T_MSG_HOT", "q"));
    std::string type = "T_MSG_HOT", data = "r";
    dispatch.ReDistributePkt(type, data);
    ASSERT_TRUE(tarvo_test::WaitFor(
        [&] { return dispatch.GetMonitorInfo() == "NetWork==>RecvList size:0"; }));
    EXPECT_EQ(0, race.lateCalls.load());
    // Still the one call from the first dispatch, although two more messages of the type were
    // sent.
    EXPECT_EQ(1, race.watchedCalls.load());
}

} // namespace
