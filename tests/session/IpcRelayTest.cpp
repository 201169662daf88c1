// The local IPC relay: what local clients' messages and client events become in
// the outgoing buffer, and the network-status notices local clients receive.
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/OnlineClientConf.h"
#include "olm/ToolUtil.h"
#include "session/FrameBudget.h"
#include "session/IpcTool.h"
#include "session/NetWork.h"
#include "support/FakeIpc.h"
#include "support/LogCapture.h"
#include "support/ManualTimerService.h"
#include "support/WaitFor.h"

namespace {

using tarvo_test::SentIpcMsg;

// A queued message and the queue it is in.
struct Queued {
    // The index that was asked for when the message was found, not a value read from the message
    // itself, so a test can see which queue the relay really chose.
    unsigned priority;
    __SendMessage message;
};

// Asks each queue for its first message only. The result therefore holds at most one entry per
// queue, in ascending priority order, and a message waiting behind another in the same queue does
// not show. Use GetBufferMsgCount where the total matters.
std::vector<Queued> QueuedMessages(CNetWork& net) {
    std::vector<Queued> queued;
    for (unsigned priority = 0; priority < CTcpMessageBuffer::kQueueCount; ++priority) {
        __SendMessage first;
        if (net.SendBufferForTest().PeekFirstMsg(first, priority)) {
            queued.push_back({priority, first});
        }
    }
    return queued;
}

// Sets up the process-wide objects a session depends on and leaves the session itself to the first
// Net() call.
class IpcRelayTest : public ::testing::Test {
  protected:
    // The application directory comes first because the configuration file is written below it.
    // Everything here is in place before a session exists, since CNetWork is built only when a
    // test calls Net() or creates its own.
    void SetUp() override {
        olm::CToolUtil::SetApplicationDirPath(m_appDir.path());
        ASSERT_TRUE(tarvo_test::WriteFile(m_appDir.file("conf/network_config"), "\n"));
        ipc = new tarvo_test::FakeIpc();
        CSingleton<CIpc>::SetInstanceForTest(ipc);
        CSingleton<COnlineClientConf>::SetInstanceForTest(new COnlineClientConf); // Start needs it
        // The last status told to local clients is static in CIpcTool and outlives a test, so it
        // is reset on both sides. Without that, a test that ended with status 0 would change which
        // notices the next one sees.
        CIpcTool::ResetForTest();
    }
    // The session is destroyed first, while the configuration and IPC singletons are still
    // installed, so nothing that runs in its destructor finds them gone.
    void TearDown() override {
        net.reset();
        CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr);
        CSingleton<CIpc>::SetInstanceForTest(nullptr);
        CIpcTool::ResetForTest();
    }
    // Builds the session on first use and returns the same one afterwards. This delay lets a test
    // swap a singleton before the session is constructed, as the count limit test does with its
    // configuration.
    CNetWork& Net() {
        if (!net) {
            net = std::make_unique<CNetWork>(false);
        }
        return *net;
    }

    tarvo_test::TempDir m_appDir;
    // Declared before net, so it is destroyed after it and the session's timers never outlive the
    // time they run on.
    tarvo_test::ManualTime time;
    // A plain view of the installed fake, with no delete in this fixture. A test that replaces the
    // CIpc instance must assign this pointer again before it reads sent messages through it.
    tarvo_test::FakeIpc* ipc = nullptr;
    std::unique_ptr<CNetWork> net;
};

// The type is written twice, in strType and inside the JSON of strData. The relay looks at both,
// so the two helpers below can change one while the other still names a harmless report.
IpcMsgInfo LocalMsg(const std::string& sender, bool withObjId, int priority,
                    const std::string& objId = std::string()) {
    IpcMsgInfo msg;
    msg.bWithObjId = withObjId;
    msg.nPriority = priority;
    msg.strSender = sender;
    msg.strType = "T_MSG_LOCAL_REPORT";
    msg.strData = "{\"type\":\"T_MSG_LOCAL_REPORT\",\"n\":1}";
    msg.strObjId = objId;
    return msg;
}

// Takes the message by value, so the caller's copy stays as it was. Only the field changes:
// strData still says T_MSG_LOCAL_REPORT, which means a refusal for a login type made this way
// comes from strType alone.
IpcMsgInfo WithType(IpcMsgInfo msg, const std::string& type) {
    msg.strType = type;
    return msg;
}

// The counterpart of WithType: strType keeps its value, so a login hidden in the data can only be
// noticed by looking into the data.
IpcMsgInfo WithData(IpcMsgInfo msg, const std::string& data) {
    msg.strData = data;
    return msg;
}

TEST_F(IpcRelayTest, LocalMessagesAreQueuedByTheRelayRules) {
    struct Case {
        const char* what;
        IpcMsgInfo msg;
        bool queued; // when false, refused by the relay's rules
        // This and the two expectations after it are compared only for queued cases; refused ones
        // fill them with placeholders.
        unsigned priority;
        const char* type;
        const char* objId;
    };
    // Plain messages lose their own type and priority: 0 and 4 both end in queue 2 as
    // T_MSG_SUBPROCESS. Object messages keep theirs, which is why an out-of-range priority such as
    // 7 matters only for them and leads to a refusal.
    const Case cases[] = {
        {"plain message: sub-process type, priority 2 whatever its own",
         LocalMsg("scan_agent", false, 0), true, 2, "T_MSG_SUBPROCESS", ""},
        {"plain message with priority 4", LocalMsg("scan_agent", false, 4), true, 2,
         "T_MSG_SUBPROCESS", ""},
        {"object message keeps type and priority", LocalMsg("scan_agent", true, 0, "pod-7"), true,
         0, "T_MSG_LOCAL_REPORT", "pod-7"},
        {"object message at priority 4", LocalMsg("scan_agent", true, 4, "pod-8"), true, 4,
         "T_MSG_LOCAL_REPORT", "pod-8"},
        {"sender starting with Vexa", LocalMsg("VexaGuard", false, 2), false, 0, "", ""},
        {"object message from a Vexa sender", LocalMsg("Vexa", true, 1, "pod-9"), false, 0, "", ""},
        {"Vexa further on in the name", LocalMsg("agent_Vexa", false, 2), true, 2,
         "T_MSG_SUBPROCESS", ""},
        {"the Vexa test is case-sensitive", LocalMsg("vexa_tool", false, 2), true, 2,
         "T_MSG_SUBPROCESS", ""},
        {"object message with an invalid priority is refused",
         LocalMsg("scan_agent", true, 7, "pod-1"), false, 0, "", ""},
        {"a local login is refused: it would bypass the limits and re-key the session",
         WithType(LocalMsg("scan_agent", true, 0, "pod-2"), "T_MSG_LOGIN"), false, 0, "", ""},
        {"a plain message whose data says it is a login is refused as well",
         WithData(LocalMsg("scan_agent", false, 2), "{\"type\":\"T_MSG_LOGIN\",\"data\":{}}"),
         false, 0, "", ""},
        {"a login named further on in the data is another message's business",
         WithData(LocalMsg("scan_agent", false, 2),
                  "{\"type\":\"T_MSG_REPORT\",\"note\":\"T_MSG_LOGIN\"}"),
         true, 2, "T_MSG_SUBPROCESS", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case, so a message left by one case cannot be taken for the
        // result of the next.
        CNetWork session(false);
        EXPECT_EQ(session.IpcRecvMsg(c.msg),
                  c.queued ? IpcMsgResult::kQueued : IpcMsgResult::kRefused);
        const std::vector<Queued> queued = QueuedMessages(session);
        if (!c.queued) {
            EXPECT_TRUE(queued.empty());
            continue;
        }
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].priority, c.priority);
        const __SendMessage& m = queued[0].message;
        EXPECT_EQ(m.strType, c.type);
        // The data passes through unchanged even where the type was replaced, so the original type
        // can still be read from the payload.
        EXPECT_EQ(m.strData, c.msg.strData);
        EXPECT_EQ(m.strObjId, c.objId);
        EXPECT_EQ(m.strTraceId, "");
        // Relayed messages must survive a lost connection; with the flag set, a disconnect would
        // remove them from the buffer.
        EXPECT_FALSE(m.bDropOnDisconnect);
    }
}

// The host's online configuration with a message count limit of one.
class OneMessageConf : public COnlineClientConf {
  public:
    // Only the message count base is replaced. Other limits that go through this function keep
    // their value, so the test hits the count limit and no other.
    long CalcMaxCountWithQueueSizeRatio(long base) override {
        return base == CTcpMessageBuffer::kCountBase ? 1 : base;
    }
};

// The sender learns why the buffer refused its message, not a plain yes.
TEST_F(IpcRelayTest, ARefusedMessageTellsItsReason) {
    // Must come before the first Net() call, so that the session is built with this configuration
    // and not with the one from SetUp.
    CSingleton<COnlineClientConf>::SetInstanceForTest(new OneMessageConf);
    const IpcMsgInfo plain = LocalMsg("scan_agent", false, 2);
    const IpcMsgInfo object = LocalMsg("scan_agent", true, 2, "pod-1");
    // The payload alone takes up the whole body limit and leaves no byte for anything the frame
    // puts around it.
    const std::string tooBigForAFrame(CFrameBudget::kMaxBodyBytes, 'x');
    const struct {
        const char* what;
        IpcMsgInfo msg;
        IpcMsgResult result;
    } cases[] = {
        {"the first fits", plain, IpcMsgResult::kQueued},
        {"no room left at its priority", object, IpcMsgResult::kFull},
        {"no room for a plain one either", plain, IpcMsgResult::kFull},
        {"empty data", WithData(plain, ""), IpcMsgResult::kEmpty},
        {"larger than one frame", WithData(plain, tooBigForAFrame), IpcMsgResult::kOversize},
        {"a heartbeat goes to its merger", WithType(plain, "T_MSG_PLUGIN_HEART_SCAN"),
         IpcMsgResult::kQueued},
        {"a heartbeat beyond the report size",
         WithData(WithType(plain, "T_MSG_PLUGIN_HEART_SCAN"), tooBigForAFrame),
         IpcMsgResult::kOversize},
    };
    // The order of the cases matters, because they share one session. The first message uses up
    // the limit of one at priority 2, and both following ones are aimed at that same queue. The
    // buffer is still full when the empty and oversized messages arrive, so their results also
    // show that those reasons are reported ahead of kFull.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Net().IpcRecvMsg(c.msg), c.result);
    }
    // Only the first message is in the buffer. The accepted heartbeat also returned kQueued, but
    // it went to its merger and took no room here, which is how it got through a full buffer.
    EXPECT_EQ(Net().SendBufferForTest().GetBufferMsgCount(), 1u);
}

// Converts in the time zone of the process, so the expected text is right wherever the test runs.
// The format gives 19 characters, which fit the 32-byte array together with the terminator.
std::string LocalTimeText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32] = {0};
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST_F(IpcRelayTest, ClientGoneIsReportedAsIpcEvent) {
    tarvo_test::LogCapture log;
    const std::string name = "scan_agent";
    // The name is handed over as a pointer with a length, the form in which the IPC callback
    // receives it.
    Net().IpcRecvData(IPC_EVENT_CLIENT_GONE, name.data(), static_cast<int>(name.size()));

    const std::vector<Queued> queued = QueuedMessages(Net());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].priority, 1u);
    EXPECT_EQ(queued[0].message.strType, "T_MSG_TARVO_IPC_EVENT");
    EXPECT_FALSE(queued[0].message.bDropOnDisconnect);
    // The manual clock has not been moved, so the event must carry exactly its default start time,
    // cut down from milliseconds to seconds.
    const std::string wallTime = LocalTimeText(tarvo_test::ManualClock::kDefaultWallMs / 1000);
    // Compared as text, so the order of the members and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(queued[0].message.strData,
              "{\"info\":\"disconnect\",\"client_name\":\"scan_agent\",\"current_time\":\"" +
                  wallTime + "\"}");
    EXPECT_TRUE(log.Has(4, "scan_agent close")) << log.All();
}

// The name contains a real line break followed by text shaped like a log entry. The log must show
// a backslash and the letter n instead, so that one event stays on one line.
TEST_F(IpcRelayTest, ClientNameIsEscapedInTheLog) {
    tarvo_test::LogCapture log;
    const std::string name = "evil\n2026-01-01 00:00:00.000 [2] forged";
    Net().IpcRecvData(IPC_EVENT_CLIENT_GONE, name.data(), static_cast<int>(name.size()));
    EXPECT_TRUE(log.Has(4, "evil\\n2026-01-01 00:00:00.000 [2] forged close")) << log.All();
}

// The name contains quotes, a backslash and something that looks like a further member. Written
// without escaping, its first quote would end the string early and the rest would be read as JSON
// structure.
TEST_F(IpcRelayTest, ClientNameIsEscapedInTheEventJson) {
    const std::string name = "odd\"name\\,\"info\":\"x";
    Net().IpcRecvData(IPC_EVENT_CLIENT_GONE, name.data(), static_cast<int>(name.size()));

    const std::vector<Queued> queued = QueuedMessages(Net());
    ASSERT_EQ(queued.size(), 1u);
    rapidjson::Document doc;
    doc.Parse(queued[0].message.strData.c_str());
    // The members may only be looked up once parsing has succeeded. The count of three that
    // follows covers info, client_name and current_time, so nothing in the name became a member of
    // its own.
    ASSERT_FALSE(doc.HasParseError()) << queued[0].message.strData;
    EXPECT_EQ(doc.MemberCount(), 3u);
    EXPECT_EQ(std::string(doc["client_name"].GetString()), name);
    EXPECT_EQ(std::string(doc["info"].GetString()), "disconnect");
}

TEST_F(IpcRelayTest, ClientEventsThatSendNothing) {
    struct Case {
        const char* what;
        unsigned kind;
        const char* data;
        int length;
    };
    const Case cases[] = {
        {"empty client name", IPC_EVENT_CLIENT_GONE, "", 0},
        {"no data at all", IPC_EVENT_CLIENT_GONE, nullptr, 0},
        {"client name starting with Vexa", IPC_EVENT_CLIENT_GONE, "VexaGuard", 9},
        {"another event kind", 1, "scan_agent", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use one session, so the count of zero covers the earlier cases too. The
        // lengths match the names, 9 for VexaGuard and 10 for scan_agent, so none is ignored
        // because of a cut-off name.
        Net().IpcRecvData(c.kind, c.data, c.length);
        EXPECT_EQ(Net().SendBufferForTest().GetBufferMsgCount(), 0u);
    }
}

// The space after the colon belongs to the expected text, because the notices are compared as
// strings and not as parsed JSON.
const SentIpcMsg kNoticeDown{"network_ipc_client", "T_MSG_IPC_NETWORK_NOTIFY",
                             "{\"network_connect\": 0}"};
const SentIpcMsg kNoticeUp{"network_ipc_client", "T_MSG_IPC_NETWORK_NOTIFY",
                           "{\"network_connect\": 1}"};

// Each step depends on the status the step before left behind. Starting from true, the calls give:
// no change, a change to 0, a repeat, a forced repeat, and a change back to 1. TakeSent empties
// the list, so each check sees only its own call.
TEST_F(IpcRelayTest, StatusNoticesGoOutOnChangeOrWhenForced) {
    tarvo_test::LogCapture log;
    const std::string client = "network_ipc_client";

    CIpcTool::NotifyNetworkStatus(client, true, false);
    EXPECT_TRUE(ipc->TakeSent().empty()) << "the stored status starts true";

    CIpcTool::NotifyNetworkStatus(client, false, false);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeDown});
    EXPECT_TRUE(log.Has(4, "network change to 0")) << log.All();

    CIpcTool::NotifyNetworkStatus(client, false, false);
    EXPECT_TRUE(ipc->TakeSent().empty()) << "same status, no force: nothing";

    CIpcTool::NotifyNetworkStatus(client, false, true);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeDown}) << "forced reminder";
    EXPECT_FALSE(log.Has(4, "network change to 1"));

    CIpcTool::NotifyNetworkStatus(client, true, false);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeUp});
    EXPECT_TRUE(log.Has(4, "network change to 1"));
}

// The first call finds no IPC service. If it stored the new status anyway, the second, unforced
// call would look like a repeat and the clients would never learn of the change.
TEST_F(IpcRelayTest, WithoutIpcServiceTheStatusIsNotTakenAsTold) {
    CSingleton<CIpc>::SetInstanceForTest(nullptr);
    CIpcTool::NotifyNetworkStatus("network_ipc_client", false, false);

    // The fake from SetUp was taken out above, so the member has to point to a new one before it
    // is used again.
    ipc = new tarvo_test::FakeIpc();
    CSingleton<CIpc>::SetInstanceForTest(ipc);
    CIpcTool::NotifyNetworkStatus("network_ipc_client", false, false);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeDown})
        << "a change nobody heard must still be told once the service is there";
}

TEST_F(IpcRelayTest, TimersTellTheFirstDisconnectedTickAndRemindEveryMinute) {
    ASSERT_TRUE(Net().Start());
    // Waits for the first connection attempt to end, so that it cannot run alongside the clock
    // steps below and change the status between them.
    Net().JoinFirstConnectForTest();
    ASSERT_FALSE(Net().IsConnect());
    // Throws away whatever was sent during the start, so the counting begins with the first timer
    // tick.
    ipc->TakeSent();

    time.Advance(1000);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeDown}) << "first reconnect tick";

    // The steps add up to 59 seconds here, 60 at the next one and 120 at the last. The reminder is
    // thus pinned to the full minute, and silence is checked up to one second before it.
    time.Advance(58000);
    EXPECT_TRUE(ipc->TakeSent().empty()) << "ticks with an unchanged status stay quiet";

    time.Advance(1000);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeDown}) << "the minute reminder";

    time.Advance(60000);
    EXPECT_EQ(ipc->TakeSent(), std::vector<SentIpcMsg>{kNoticeDown});
}

// An empty type or empty data makes the call fail, and the output string must then keep its former
// content.
TEST_F(IpcRelayTest, SerializeIpcMsgWritesTypeAndData) {
    std::string out = "untouched";
    EXPECT_FALSE(CIpcTool::SerializeIpcMsg("", "data", out));
    EXPECT_FALSE(CIpcTool::SerializeIpcMsg("T_MSG_X", "", out));
    EXPECT_EQ(out, "untouched");

    // The data is written as a JSON string, not as a nested object, so quotes inside it have to
    // come out escaped.
    ASSERT_TRUE(CIpcTool::SerializeIpcMsg("T_MSG_X", "say \"hi\"", out));
    EXPECT_EQ(out, "{\"type\":\"T_MSG_X\",\"data\":\"say \\\"hi\\\"\"}");
}

} // namespace
