#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Ipc.h"
#include "host/IpcFrameReader.h"
#include "host/IpcWire.h"
#include "olm/StringUtil.h"
#include "support/IpcTestClient.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using tarvo_test::IpcTestClient;
using tarvo_test::WaitFor;

// Records what the service delivers to it.
class RecordingClient : public CIpcClientPriIntf {
  public:
    IpcMsgResult IpcRecvMsg(const IpcMsgInfo& msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(msg);
        return m_result;
    }
    void IpcRecvMsgs(const std::vector<const IpcMsgInfo*>& msgs,
                     std::vector<IpcMsgResult>& results) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_batchSizes.push_back(msgs.size());
        }
        CIpcClientPriIntf::IpcRecvMsgs(msgs, results);
    }
    std::vector<std::size_t> BatchSizes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batchSizes;
    }
    void AnswerWith(IpcMsgResult result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
    }
    void IpcRecvData(unsigned int kind, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace_back(kind, std::string(data, static_cast<std::size_t>(length)));
    }
    std::vector<IpcMsgInfo> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<std::pair<unsigned int, std::string>> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

  private:
    std::mutex m_mutex;
    std::vector<IpcMsgInfo> m_messages;
    std::vector<std::pair<unsigned int, std::string>> m_events;
    std::vector<std::size_t> m_batchSizes;
    IpcMsgResult m_result = IpcMsgResult::kQueued;
};

// A served socket with one recording module client.
class IpcServiceTest : public ::testing::Test {
  protected:
    // The default fixture excludes one type and one sender name; tests that need every message
    // through have to avoid these two.
    void SetUp() override { Start(CIpc::Limits(), {"T_MSG_LOCAL_SCAN"}, {"ipc_only"}); }
    // The fourth argument of RegClientMsg chooses how the two sets are read: true delivers
    // everything except what they list, false only what they list. The fifth turns on departure
    // events. With the default empty sets the module therefore receives every local message and
    // every such event.
    void Start(const CIpc::Limits& limits, const std::set<std::string>& types = {},
               const std::set<std::string>& names = {}) {
        // Limits are set before the server starts, so they already apply to the first connection.
        m_ipc.SetLimits(limits);
        ASSERT_TRUE(m_ipc.StartServer(m_socket));
        ASSERT_TRUE(m_ipc.RegVirtualClient(&m_module));
        ASSERT_TRUE(m_ipc.RegClientMsg(&m_module, types, names, true, true));
    }
    // The module is unregistered while it still exists: m_module is declared after m_ipc and so is
    // destroyed before it.
    void TearDown() override {
        m_ipc.UnRegVirtualClient(&m_module);
        m_ipc.StopServer();
    }

    // Declaration order matters here: m_socket is computed from m_dir, and m_ipc is destroyed
    // before the directory that holds its socket.
    tarvo_test::TempDir m_dir;
    std::string m_socket = m_dir.file("ipc.sock");
    CIpc m_ipc;
    RecordingClient m_module;
};

// Four messages go out and two are expected. The first is dropped for its type although its sender
// is welcome, the second for its sender although its type is welcome, which shows that either
// match alone is enough to exclude a message.
TEST_F(IpcServiceTest, DeliversLocalMessagesExceptExcludedTypesAndSenders) {
    IpcTestClient agent, excluded;
    ASSERT_TRUE(agent.Connect(m_socket, "scan_agent")) << agent.LastError();
    ASSERT_TRUE(excluded.Connect(m_socket, "ipc_only")) << excluded.LastError();

    // Each send returns after the host acknowledged it, i.e. after delivery.
    ASSERT_TRUE(agent.Send("T_MSG_LOCAL_SCAN", "skipped by type"));
    ASSERT_TRUE(excluded.Send("T_MSG_REPORT", "skipped by sender"));
    ASSERT_TRUE(agent.SendObj("T_MSG_REPORT", "{\"k\":\"v\"}\n", "pod-7", 1));
    ASSERT_TRUE(agent.Send("T_MSG_PLAIN", ""));

    // No wait is needed, because the last acknowledged Send means that all four messages have been
    // handled. The two left keep their sending order.
    const auto messages = m_module.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].bWithObjId);
    EXPECT_EQ(messages[0].nPriority, 1);
    EXPECT_EQ(messages[0].strSender, "scan_agent");
    EXPECT_EQ(messages[0].strType, "T_MSG_REPORT");
    EXPECT_EQ(messages[0].strData, "{\"k\":\"v\"}\n");
    EXPECT_EQ(messages[0].strObjId, "pod-7");
    EXPECT_FALSE(messages[1].bWithObjId);
    EXPECT_EQ(messages[1].strType, "T_MSG_PLAIN");
    EXPECT_EQ(messages[1].strData, "");
}

// The acknowledgement carries what the modules did with the message: a refusal by
// any module that took it wins over the others' yes.
TEST_F(IpcServiceTest, TheAcknowledgementTellsWhetherTheMessageWasQueued) {
    RecordingClient other;
    ASSERT_TRUE(m_ipc.RegVirtualClient(&other));
    ASSERT_TRUE(m_ipc.RegClientMsg(&other, {}, {}, true, false));
    IpcTestClient agent;
    ASSERT_TRUE(agent.Connect(m_socket, "scan_agent")) << agent.LastError();
    const struct {
        IpcMsgResult module, other;
        const char* type;
        const char* result;
    } cases[] = {
        {IpcMsgResult::kQueued, IpcMsgResult::kQueued, "T_MSG_A", "queued"},
        {IpcMsgResult::kFull, IpcMsgResult::kQueued, "T_MSG_A", "full"},
        {IpcMsgResult::kQueued, IpcMsgResult::kOversize, "T_MSG_A", "oversize"},
        {IpcMsgResult::kEmpty, IpcMsgResult::kRefused, "T_MSG_A", "empty"},
        {IpcMsgResult::kQueued, IpcMsgResult::kRefused, "T_MSG_A", "refused"},
        // Only `other` takes an excluded type of the module's.
        {IpcMsgResult::kFull, IpcMsgResult::kQueued, "T_MSG_LOCAL_SCAN", "queued"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.result);
        m_module.AnswerWith(c.module);
        other.AnswerWith(c.other);
        ASSERT_TRUE(agent.Send(c.type, "x")) << agent.LastError();
        EXPECT_EQ(agent.LastResult(), c.result);
    }
    EXPECT_EQ(other.Messages().size(), std::size(cases)) << "every module still gets it";
    m_ipc.UnRegVirtualClient(&other);

    // With no module to take it (none loaded yet, or gone), nothing was queued.
    m_ipc.UnRegVirtualClient(&m_module);
    ASSERT_TRUE(agent.Send("T_MSG_A", "x")) << agent.LastError();
    EXPECT_EQ(agent.LastResult(), "refused");
    ASSERT_TRUE(m_ipc.RegVirtualClient(&m_module)); // for the fixture's teardown
}

// Three receivers see the same two messages: the fixture's module takes both, the selective one
// takes only T_MSG_WANTED, and the one without a subscription takes nothing.
TEST_F(IpcServiceTest, SelectModeAndUnsubscribedClients) {
    RecordingClient selective, silent;
    ASSERT_TRUE(m_ipc.RegVirtualClient(&selective));
    ASSERT_TRUE(m_ipc.RegVirtualClient(&silent)); // registered, never subscribed
    ASSERT_TRUE(m_ipc.RegClientMsg(&selective, {"T_MSG_WANTED"}, {}, false, false));

    IpcTestClient agent;
    ASSERT_TRUE(agent.Connect(m_socket, "agent"));
    ASSERT_TRUE(agent.Send("T_MSG_OTHER", "a"));
    ASSERT_TRUE(agent.Send("T_MSG_WANTED", "b"));
    // Closing the agent produces an event for m_module. Once it has arrived, the check that the
    // selective receiver got none has something to be measured against.
    agent.Close();
    ASSERT_TRUE(WaitFor([&] { return !m_module.Events().empty(); }));

    ASSERT_EQ(selective.Messages().size(), 1u);
    EXPECT_EQ(selective.Messages()[0].strType, "T_MSG_WANTED");
    EXPECT_TRUE(selective.Events().empty());
    EXPECT_TRUE(silent.Messages().empty());
    // Both receivers are locals and die before the fixture's m_ipc, so they have to be withdrawn
    // here and not in TearDown.
    m_ipc.UnRegVirtualClient(&selective);
    m_ipc.UnRegVirtualClient(&silent);
}

TEST_F(IpcServiceTest, ReportsTheNameOfALocalClientThatWentAway) {
    IpcTestClient agent, anonymous;
    ASSERT_TRUE(agent.Connect(m_socket, "scan_agent"));
    ASSERT_TRUE(anonymous.ConnectRaw(m_socket)); // never said hello: no name to report
    // The nameless connection closes first, so a wrongly raised event for it would be expected
    // ahead of the agent's and would break the count of one below.
    anonymous.Close();
    agent.Close();

    ASSERT_TRUE(WaitFor([&] { return !m_module.Events().empty(); }));
    const auto events = m_module.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, IPC_EVENT_CLIENT_GONE);
    EXPECT_EQ(events[0].second, "scan_agent");
}

TEST_F(IpcServiceTest, SendIpcMsgReachesEveryLocalClientWithTheSenderName) {
    IpcTestClient first, second;
    ASSERT_TRUE(first.Connect(m_socket, "first"));
    ASSERT_TRUE(second.Connect(m_socket, "second"));

    // This is the opposite direction to the tests above: the host sends, and each connected socket
    // client gets its own copy, with the given name as the sender.
    ASSERT_TRUE(m_ipc.SendIpcMsg("network_ipc_client", "T_MSG_IPC_NETWORK_NOTIFY",
                                 "{\"network_connect\": 1}"));

    for (IpcTestClient* client : {&first, &second}) {
        IpcFrame frame;
        ASSERT_TRUE(client->Read(frame));
        EXPECT_EQ(frame.sender, "network_ipc_client");
        EXPECT_EQ(frame.type, "T_MSG_IPC_NETWORK_NOTIFY");
        EXPECT_EQ(frame.data, "{\"network_connect\": 1}");
    }
    EXPECT_TRUE(m_module.Messages().empty()); // virtual clients do not hear each other
    // An empty sender name is refused.
    EXPECT_FALSE(m_ipc.SendIpcMsg("", "T_MSG_X", "data"));
}

bool IsValidUtf8(const std::string& text) {
    return olm::CStringUtil::s2s_utf8(text) == text;
}

// A strict JSON client reads every frame: what the server or a peer's name holds
// of ill-formed UTF-8 arrives as U+FFFD.
TEST_F(IpcServiceTest, EveryFrameToALocalClientIsValidUtf8) {
    IpcTestClient listener, oddlyNamed;
    ASSERT_TRUE(listener.Connect(m_socket, "listener"));
    ASSERT_TRUE(oddlyNamed.Connect(m_socket, "odd\xC3("));

    ASSERT_TRUE(m_ipc.SendIpcMsg("protocol\xFF", "T_MSG_\xC0\xAF",
                                 "{\"obj\":\"\xED\xA0\x80\",\"ok\":\"\xC3\xA9\"}"));
    IpcFrame frame;
    ASSERT_TRUE(listener.Read(frame));
    EXPECT_EQ(frame.sender, "protocol\xEF\xBF\xBD");
    EXPECT_EQ(frame.type, "T_MSG_\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(frame.data, "{\"obj\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\":\"\xC3\xA9\"}");

    for (bool json : {false, true}) {
        CIpcClient asker;
        std::string state, report;
        ASSERT_TRUE(asker.ConnectSocket(m_socket));
        ASSERT_TRUE(asker.QueryStatus(json, state, report, IpcTestClient::kWaitMs));
        EXPECT_TRUE(IsValidUtf8(report)) << report;
        if (json) {
            EXPECT_NE(report.find("\"odd\xEF\xBF\xBD(\""), std::string::npos) << report;
        }
    }
}

TEST_F(IpcServiceTest, SendIpcMsgRefusesAMessageBeyondTheFrameLimit) {
    IpcTestClient agent;
    ASSERT_TRUE(agent.Connect(m_socket, "agent"));
    // Sent anyway, such a frame would put every local client's reader into error.
    EXPECT_FALSE(
        m_ipc.SendIpcMsg("protocol_ipc_client", "T_MSG_BIG", std::string(kIpcMaxFrameBytes, 'x')));
    // The next frame the agent reads has to be this one, which proves that no part of the refused
    // message was written to the socket.
    ASSERT_TRUE(m_ipc.SendIpcMsg("protocol_ipc_client", "T_MSG_SMALL", "after"));
    IpcFrame frame;
    ASSERT_TRUE(agent.Read(frame));
    EXPECT_EQ(frame.type, "T_MSG_SMALL");
}

// Builds a raw frame: four length bytes, most significant first, then the body. A body of 7 bytes
// gets the header 00 00 00 07. The body is not checked, which lets the tests below send broken
// JSON under a correct length.
std::string Frame(const std::string& body) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
    }
    return out + body;
}

// Bad input costs a client its own connection and nothing else. After every case a second,
// well-behaved client sends a message to show that the service still runs.
TEST_F(IpcServiceTest, ABadFrameClosesOnlyThatClient) {
    struct Case {
        const char* what;
        bool hello;
        std::string bytes;
    };
    // Headers with NUL bytes are built with an explicit length, since a plain C string would end
    // at the first zero. The oversized header reads as 0x00800001, or 8388609 bytes. The last case
    // puts two frames in one write, so the valid message behind the offending hello is already
    // there when the connection is condemned.
    const Case cases[] = {
        {"oversized length", true, std::string("\x00\x80\x00\x01", 4)},
        {"empty frame", true, std::string(4, '\0')},
        {"not json", true, Frame("{\"op\":")},
        {"unknown op", true, Frame("{\"op\":\"shout\"}")},
        {"priority out of range", true,
         Frame("{\"op\":\"msg\",\"type\":\"T\",\"obj_id\":\"o\",\"priority\":9}")},
        {"message before hello", false, Frame("{\"op\":\"msg\",\"type\":\"T\",\"data\":\"\"}")},
        {"second hello, then a message", true,
         Frame("{\"op\":\"hello\",\"name\":\"again\"}") +
             Frame("{\"op\":\"msg\",\"type\":\"T_MSG_AFTER\",\"data\":\"\"}")},
    };
    IpcTestClient good;
    ASSERT_TRUE(good.Connect(m_socket, "good"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IpcTestClient bad;
        ASSERT_TRUE(c.hello ? bad.Connect(m_socket, "bad") : bad.ConnectRaw(m_socket));
        ASSERT_TRUE(bad.WriteRaw(c.bytes));
        // Waiting for the close before the good client sends means that the bad input has been
        // dealt with by then.
        EXPECT_TRUE(bad.WaitClosed());
        ASSERT_TRUE(good.Send("T_MSG_STILL_HERE", c.what));
    }
    // Only the good client's messages got through.
    EXPECT_EQ(m_module.Messages().size(), std::size(cases));
}

// The messages one read brings are handed over in one delivery, in order, and
// each is acknowledged; a frame of another kind ends the batch.
TEST_F(IpcServiceTest, MessagesOfOneReadReachTheModulesInOneDelivery) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    auto msg = [](int seq) {
        return Frame("{\"op\":\"msg\",\"type\":\"T_MSG_B" + std::to_string(seq) +
                     "\",\"data\":\"d\",\"seq\":" + std::to_string(seq) + "}");
    };
    const std::string bytes = Frame("{\"op\":\"hello\",\"name\":\"batcher\"}") + msg(1) + msg(2) +
                              msg(3) + Frame("{\"op\":\"status\"}") + msg(4);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    CIpcFrameReader reader;
    std::vector<uint64_t> acked;
    const bool answered = WaitFor(
        [&] {
            pollfd p{fd, POLLIN, 0};
            char buffer[4096];
            if (::poll(&p, 1, 50) == 1) {
                const ssize_t n = ::read(fd, buffer, sizeof(buffer));
                reader.Feed(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            IpcFrame frame;
            while (reader.Next(frame) == CIpcFrameReader::kFrame) {
                if (frame.op == IpcOp::Ack) {
                    acked.push_back(frame.seq);
                }
            }
            return acked.size() >= 4;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(answered);
    EXPECT_EQ(acked, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(m_module.BatchSizes(), (std::vector<std::size_t>{3, 1}));
    std::vector<std::string> types;
    for (const IpcMsgInfo& m : m_module.Messages()) {
        types.push_back(m.strType + "/" + m.strSender);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"T_MSG_B1/batcher", "T_MSG_B2/batcher",
                                               "T_MSG_B3/batcher", "T_MSG_B4/batcher"}));
}

// The first argument is the peer's uid, the second the host's own. The rule is not symmetric: root
// may connect to a host running as 1000, but 1000 may not connect to a host running as root.
TEST(IpcPeerCheck, AcceptsOnlyOwnUidAndRoot) {
    EXPECT_TRUE(CIpc::IsPeerUidAllowed(1000, 1000));
    EXPECT_TRUE(CIpc::IsPeerUidAllowed(0, 1000));
    EXPECT_TRUE(CIpc::IsPeerUidAllowed(0, 0));
    EXPECT_FALSE(CIpc::IsPeerUidAllowed(1001, 1000));
    EXPECT_FALSE(CIpc::IsPeerUidAllowed(1000, 0));
}

// Connects as another uid and reports whether the host closed the connection
// without answering the hello. Only system calls: the parent has threads.
int ConnectAsOtherUid(const std::string& path, const std::string& hello, unsigned int uid) {
    // The group goes first, because after giving up uid 0 the process may no longer change its
    // gid. The raw system calls act on the calling thread alone, whereas the C library's wrappers
    // try to coordinate all threads, which do not exist in a forked child.
    if (::syscall(SYS_setgid, uid) != 0 || ::syscall(SYS_setuid, uid) != 0) {
        return 10;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL; the path has to fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return 11;
    }
    (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    // A hangup wakes poll even though only POLLIN is requested, so both a close and an answer end
    // the wait. Only five seconds of silence give 12.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        return 12;
    }
    char byte = 0;
    // A read of 0 is an orderly close, and -1 covers a reset, which can happen when the host
    // closes with the hello still unread. Either counts as refused; one byte read means the host
    // answered.
    return ::read(fd, &byte, 1) <= 0 ? 0 : 13; // 0: closed, nothing answered
}

TEST(IpcServer, RefusesAPeerOfAnotherUid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another uid";
    }
    tarvo_test::TempDir dir;
    const std::string path = dir.file("ipc.sock");
    CIpc ipc;
    RecordingClient module;
    ASSERT_TRUE(ipc.StartServer(path));
    ASSERT_TRUE(ipc.RegVirtualClient(&module));
    ASSERT_TRUE(ipc.RegClientMsg(&module, {}, {}, true, true));
    // Open the file modes so only the credential check stands in the way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The hello is encoded before the fork because encoding allocates memory, and in the child
    // another thread's allocator lock could be held for good.
    IpcFrame hello;
    hello.op = IpcOp::Hello;
    hello.name = "intruder";
    const std::string helloBytes = EncodeIpcFrame(hello);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no destructors or exit handlers that belong to
    // the parent, such as those for the temporary directory and the server.
    if (child == 0) {
        ::_exit(ConnectAsOtherUid(path, helloBytes, 65534));
    }
    int status = -1;
    // Polling with WNOHANG keeps a stuck child from hanging the test. Ten seconds leave room for
    // the child's own five-second poll.
    const bool ended = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                               std::chrono::seconds(10));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 no close, 13 answered";
    EXPECT_TRUE(module.Events().empty());
    ipc.UnRegVirtualClient(&module);
}

// Covers who may own a path. A live server keeps a second one out, stopping it removes the socket
// file, and a regular file at the path makes the start fail without being deleted or changed.
TEST(IpcServer, ServesAnOwnerOnlySocketAndRefusesABusyPath) {
    tarvo_test::TempDir dir;
    const std::string path = dir.file("ipc.sock");
    {
        CIpc first, second;
        ASSERT_TRUE(first.StartServer(path));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(second.StartServer(path)); // a live server owns it
        first.StopServer();
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("plain"), "not a socket"));
    CIpc third;
    EXPECT_FALSE(third.StartServer(dir.file("plain")));
    EXPECT_EQ(tarvo_test::ReadFile(dir.file("plain")), "not a socket");
}

// Blocks inside its delivery until released.
class BlockingClient : public CIpcClientPriIntf {
  public:
    IpcMsgResult IpcRecvMsg(const IpcMsgInfo&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_released; });
        return IpcMsgResult::kQueued;
    }
    bool Entered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false, m_released = false;
};

// An owner may destroy its receiver once UnRegVirtualClient has returned, so that call must not
// return while a delivery is still inside the receiver.
TEST_F(IpcServiceTest, UnRegVirtualClientWaitsForARunningDelivery) {
    BlockingClient blocking;
    ASSERT_TRUE(m_ipc.RegVirtualClient(&blocking));
    ASSERT_TRUE(m_ipc.RegClientMsg(&blocking, {}, {}, true, true));

    IpcTestClient agent;
    ASSERT_TRUE(agent.Connect(m_socket, "agent"));
    // Send waits for the acknowledgement, which follows delivery, so it needs its own thread while
    // the receiver blocks.
    std::thread sender([&] { agent.Send("T_MSG_SLOW", "x"); });
    // The delivery has to be under way before the unregistering starts; otherwise there would be
    // nothing to wait for and the call could return at once.
    ASSERT_TRUE(WaitFor([&] { return blocking.Entered(); }));

    std::atomic<bool> returned{false};
    std::thread unregister([&] {
        m_ipc.UnRegVirtualClient(&blocking);
        returned = true;
    });
    // The pause gives the other thread time to reach the call and return wrongly; the flag must
    // still be false afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    blocking.Release();
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    unregister.join();
    sender.join();
}

// Unregisters itself from inside its own delivery.
class SelfRemovingClient : public CIpcClientPriIntf {
  public:
    explicit SelfRemovingClient(CIpc& ipc) : m_ipc(ipc) {}
    IpcMsgResult IpcRecvMsg(const IpcMsgInfo&) override {
        m_removed = m_ipc.UnRegVirtualClient(this);
        return IpcMsgResult::kQueued;
    }
    CIpc& m_ipc;
    std::atomic<bool> m_removed{false};
};

TEST_F(IpcServiceTest, AClientMayUnregisterFromItsOwnDelivery) {
    SelfRemovingClient client(m_ipc);
    ASSERT_TRUE(m_ipc.RegVirtualClient(&client));
    ASSERT_TRUE(m_ipc.RegClientMsg(&client, {}, {}, true, false));
    IpcTestClient agent;
    ASSERT_TRUE(agent.Connect(m_socket, "agent"));
    ASSERT_TRUE(agent.Send("T_MSG_ANY", "x")); // would time out on a self-deadlock
    // The flag is set before the delivery ends, and Send returned only after that, so it can be
    // read without waiting.
    EXPECT_TRUE(client.m_removed.load());
}

// Answers every local message through the service, as the module does.
class EchoClient : public CIpcClientPriIntf {
  public:
    explicit EchoClient(CIpc& ipc) : m_ipc(ipc) {}
    IpcMsgResult IpcRecvMsg(const IpcMsgInfo& msg) override {
        m_answered = m_ipc.SendIpcMsg("echo", msg.strType, msg.strData);
        return IpcMsgResult::kQueued;
    }
    CIpc& m_ipc;
    std::atomic<bool> m_answered{false};
};

TEST(IpcServer, AQuickClientGetsItsFirstAnswer) {
    tarvo_test::TempDir dir;
    const std::string path = dir.file("ipc.sock");
    CIpc ipc;
    EchoClient module(ipc);
    // The receiver is registered before the server starts, since the first message arrives while
    // StartServer is still running.
    ASSERT_TRUE(ipc.RegVirtualClient(&module));
    ASSERT_TRUE(ipc.RegClientMsg(&module, {}, {}, true, false));
    IpcTestClient agent;
    bool sent = false;
    // The client talks as soon as it can connect, before StartServer returns.
    ipc.SetStartHookForTest([&] { sent = agent.Connect(path, "quick") && agent.Send("T_Q", "1"); });
    ASSERT_TRUE(ipc.StartServer(path));
    ASSERT_TRUE(sent) << agent.LastError();
    EXPECT_TRUE(module.m_answered.load());
    IpcFrame answer;
    ASSERT_TRUE(agent.Read(answer));
    EXPECT_EQ(answer.data, "1");
    ipc.UnRegVirtualClient(&module);
}

// Names are not unique among connections, and the event reports that a name is gone, not a
// connection. Closing one of two "plugin" connections is therefore silent, and closing the last
// one raises the event.
TEST_F(IpcServiceTest, AClientIsGoneOnlyWhenNoConnectionHoldsItsName) {
    IpcTestClient first, impostor, other;
    ASSERT_TRUE(first.Connect(m_socket, "plugin"));
    ASSERT_TRUE(impostor.Connect(m_socket, "plugin"));
    ASSERT_TRUE(other.Connect(m_socket, "other"));
    impostor.Close();
    other.Close(); // its event marks the point by which the impostor's would have come
    ASSERT_TRUE(WaitFor([&] { return !m_module.Events().empty(); }));
    ASSERT_TRUE(first.Send("T_MSG_STILL_HERE", "x"));
    // A single event here belongs to "other"; two would mean that the impostor's close had been
    // reported although "plugin" was still connected.
    EXPECT_EQ(m_module.Events().size(), 1u);
    EXPECT_EQ(m_module.Events()[0].second, "other");

    first.Close();
    ASSERT_TRUE(WaitFor([&] { return m_module.Events().size() == 2; }));
    EXPECT_EQ(m_module.Events()[1].second, "plugin");
}

// Client names and message types end up in log lines, so a line break inside them could pass for a
// record of its own. The log has to show the two characters backslash and n in place of the break.
TEST_F(IpcServiceTest, PeerTextInTheLogIsEscaped) {
    tarvo_test::LogCapture log;
    IpcTestClient agent;
    ASSERT_TRUE(agent.Connect(m_socket, "evil\n2026-01-01 00:00:00.000 [2] Host:1 forged"));
    // The message is made too large on purpose: its refusal is what writes the type to the log.
    EXPECT_FALSE(m_ipc.SendIpcMsg("x", "T\r\nforged", std::string(kIpcMaxFrameBytes, 'x')));
    agent.Close();
    ASSERT_TRUE(WaitFor([&] { return !m_module.Events().empty(); }));
    EXPECT_TRUE(log.Has(4, "ipc client evil\\n2026-01-01 00:00:00.000 [2] Host:1 forged connected"))
        << log.All();
    EXPECT_TRUE(log.Has(3, "ipc message T\\r\\nforged of")) << log.All();
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.second.find_first_of("\r\n"), std::string::npos) << record.second;
    }
}

// A service with small limits, for the bounds on local clients.
class BoundedIpcTest : public IpcServiceTest {
  protected:
    // Being empty, it keeps the inherited SetUp from starting the server with default limits;
    // TearDown is still the inherited one and relies on Start having been called.
    void SetUp() override {} // each test starts the service with its limits
    tarvo_test::LogCapture m_log;
};

TEST_F(BoundedIpcTest, RefusesClientsBeyondTheLimit) {
    CIpc::Limits limits;
    limits.maxClients = 2;
    Start(limits);
    IpcTestClient first, second, third;
    ASSERT_TRUE(first.Connect(m_socket, "first"));
    ASSERT_TRUE(second.Connect(m_socket, "second"));
    EXPECT_FALSE(third.Connect(m_socket, "third"));
    EXPECT_TRUE(m_log.Has(3, "ipc client limit of 2 reached")) << m_log.All();
    ASSERT_TRUE(first.Send("T_MSG_OK", "unaffected"));

    // The refused third client had no accepted name, so the event awaited here is the second
    // client's. It shows that a place is free before the next connect.
    second.Close();
    ASSERT_TRUE(WaitFor([&] { return !m_module.Events().empty(); }));
    IpcTestClient later;
    EXPECT_TRUE(later.Connect(m_socket, "later")) << later.LastError();
}

// Connections that never say hello push out only each other, the oldest first;
// neither they nor a full set of clients keep a status request or a client out.
TEST_F(BoundedIpcTest, SilentConnectionsShutNoOneOut) {
    CIpc::Limits limits;
    limits.maxClients = 1;
    limits.maxUnnamed = 3;
    Start(limits);
    IpcTestClient named;
    ASSERT_TRUE(named.Connect(m_socket, "named")) << named.LastError();
    std::vector<std::unique_ptr<IpcTestClient>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<IpcTestClient>());
        ASSERT_TRUE(silent.back()->ConnectRaw(m_socket)); // accepted in this order
    }
    EXPECT_TRUE(silent[0]->WaitClosed());
    EXPECT_TRUE(silent[1]->WaitClosed());
    EXPECT_TRUE(m_log.Has(3, "3 ipc connections have not said hello: closing the oldest"))
        << m_log.All();

    for (bool json : {false, true}) {
        CIpcClient asker;
        std::string state, report;
        ASSERT_TRUE(asker.ConnectSocket(m_socket));
        EXPECT_TRUE(asker.QueryStatus(json, state, report, IpcTestClient::kWaitMs)) << m_log.All();
    }
    EXPECT_TRUE(named.Send("T_MSG_OK", "unaffected"));
    IpcTestClient second; // the one client allowed is there
    EXPECT_FALSE(second.Connect(m_socket, "second"));
    EXPECT_TRUE(m_log.Has(3, "ipc client limit of 1 reached, refused second")) << m_log.All();
}

// Messages for clients that do not read are held once for all of them, and what
// they hold together is bounded: past it the clients furthest behind go, and a
// client that reads is unaffected.
TEST_F(BoundedIpcTest, WhatWaitsForClientsThatDoNotReadIsBoundedAcrossThem) {
    CIpc::Limits limits;
    limits.maxHeldBytes = 4 * 1024 * 1024;
    Start(limits);
    IpcTestClient reader;
    ASSERT_TRUE(reader.Connect(m_socket, "reader"));
    std::vector<std::unique_ptr<IpcTestClient>> stuck;
    for (int i = 0; i < 8; ++i) {
        stuck.push_back(std::make_unique<IpcTestClient>());
        ASSERT_TRUE(stuck.back()->Connect(m_socket, "stuck" + std::to_string(i)));
    }
    const std::string megabyte(1024 * 1024, 'm');
    const auto sendAndRead = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(m_ipc.SendIpcMsg("network_ipc_client", "T_MSG_BIG", megabyte));
            IpcFrame frame;
            ASSERT_TRUE(reader.Read(frame));
            ASSERT_EQ(frame.data.size(), megabyte.size());
        }
    };
    // 3 MiB for each of eight clients: held once, under the bound.
    sendAndRead(3);
    EXPECT_EQ(m_ipc.LocalClientCount(), 9u);
    EXPECT_FALSE(m_log.Has(3, "furthest behind")) << m_log.All();

    // Past 4 MiB behind, the stuck ones are closed, the first of them first.
    sendAndRead(3);
    for (auto& client : stuck) {
        EXPECT_TRUE(client->WaitClosed());
    }
    EXPECT_TRUE(m_log.Has(3, "over 4194304: closing stuck")) << m_log.All();
    ASSERT_TRUE(WaitFor([&] { return m_ipc.LocalClientCount() == 1; }));
    sendAndRead(1);
}

// The bound covers all connections together: 600 bytes held for one client and 600 for another
// make 1200, over the 1000 allowed, though neither is over it alone. The client whose bytes cross
// the line is closed, and the earlier one can still finish its frame.
TEST_F(BoundedIpcTest, BoundsTheBytesHeldInPartialFramesAcrossClients) {
    CIpc::Limits limits;
    limits.maxPartialBytes = 1000;
    Start(limits);
    IpcFrame big;
    big.op = IpcOp::Msg;
    big.type = "T_MSG_BIG";
    // With 700 bytes of data the encoded frame is longer than 700, so its first 600 bytes are
    // certain to be incomplete.
    big.data = std::string(700, 'a');
    const std::string frame = EncodeIpcFrame(big);
    IpcTestClient holder, greedy, small;
    ASSERT_TRUE(holder.Connect(m_socket, "holder"));
    ASSERT_TRUE(greedy.Connect(m_socket, "greedy"));
    ASSERT_TRUE(small.Connect(m_socket, "small"));
    ASSERT_TRUE(holder.WriteRaw(frame.substr(0, 600)));
    ASSERT_TRUE(small.Send("T_MSG_SMALL", "fits")); // the service has read the 600 bytes
    ASSERT_TRUE(greedy.WriteRaw(frame.substr(0, 600)));
    EXPECT_TRUE(greedy.WaitClosed());
    EXPECT_TRUE(m_log.Has(3, "bytes of partial frames, over 1000: closing greedy")) << m_log.All();

    ASSERT_TRUE(holder.WriteRaw(frame.substr(600)));
    ASSERT_TRUE(WaitFor([&] { return m_module.Messages().size() == 2; }));
    // Index 1, because the small client's message was delivered first, while this frame was still
    // incomplete.
    EXPECT_EQ(m_module.Messages()[1].strData, big.data);
}

TEST_F(BoundedIpcTest, ABegunFrameOrAHelloMustCompleteInTime) {
    CIpc::Limits limits;
    limits.frameTimeoutMs = 150;
    Start(limits);
    IpcTestClient idle, slow, silent;
    ASSERT_TRUE(idle.Connect(m_socket, "idle"));
    ASSERT_TRUE(slow.Connect(m_socket, "slow"));
    ASSERT_TRUE(silent.ConnectRaw(m_socket));
    IpcFrame msg;
    msg.op = IpcOp::Msg;
    msg.type = "T_MSG_SLOW";
    // Ten bytes are the four-byte length and six bytes of the body, enough to begin a frame and
    // start its time limit.
    ASSERT_TRUE(slow.WriteRaw(EncodeIpcFrame(msg).substr(0, 10)));
    EXPECT_TRUE(slow.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(m_log.Has(3, "ipc client slow took more than 150 ms over a frame")) << m_log.All();
    EXPECT_TRUE(m_log.Has(3, "sent no hello within 150 ms")) << m_log.All();
    // A client between frames has no time limit.
    ASSERT_TRUE(idle.Send("T_MSG_IDLE", "still served"));
}

// Fills the process's descriptor table up to a lowered limit; undone on destruction.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit low = m_saved;
        // The soft limit may not exceed the hard one, hence the minimum; 512 keeps the number of
        // files to open small.
        low.rlim_cur = std::min<rlim_t>(512, m_saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &low);
        int fd;
        // Opens files until the call fails, which leaves no descriptor free for an accept in the
        // same process.
        while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
            m_fds.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : m_fds) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

  private:
    rlimit m_saved{};
    std::vector<int> m_fds;
};

TEST_F(BoundedIpcTest, AcceptOutOfDescriptorsBacksOffInsteadOfSpinning) {
    Start(CIpc::Limits());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_socket.c_str(), m_socket.size() + 1);
    // The client's socket is created while descriptors are still available. Connecting later needs
    // no new one, and the kernel completes it through the listen queue although the server cannot
    // accept yet.
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    std::chrono::steady_clock::duration took{};
    {
        DescriptorsExhausted exhausted;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_TRUE(WaitFor([&] { return m_ipc.AcceptFailuresForTest() >= 3; }));
        took = std::chrono::steady_clock::now() - start;
    }
    // Three failed attempts are two pauses apart (50 ms, then 100 ms).
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_TRUE(m_log.Has(2, "ipc accept failed: Too many open files, pausing accepts"))
        << m_log.All();
    // Once descriptors are free again the waiting connection is served.
    IpcFrame hello;
    hello.op = IpcOp::Hello;
    hello.name = "patient";
    const std::string bytes = EncodeIpcFrame(hello);
    ASSERT_EQ(::send(waiting, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    pollfd p{waiting, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    ::close(waiting);
}

} // namespace
