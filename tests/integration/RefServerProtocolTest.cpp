// tarvo-refserver against a scripted agent that speaks with the module's codec:
// the login exchange, the checks the server makes, its frame limits, pushes,
// keep-alives and fault modes, on 127.0.0.1.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/RefServerKeyPair.h"
#include "integration/RefServerProcess.h"
#include "integration/ScriptedAgent.h"
#include "olm/AlgorithmUtil.h"
#include "olm/OpensslInterface.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "protocol/Wire.h"
#include "support/LoopbackListener.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// Every test runs its own server, on a key pair made once for the suite (an RSA
// 3072 key takes a while to make).
class RefServerProtocolTest : public ::testing::Test {
  protected:
    // Prepares the directory and key but starts nothing: each test calls StartServer with its own
    // options. The protocol key lives in a process-wide singleton, so it is reset here to keep one
    // test's key out of the next.
    void SetUp() override {
        CProtocolKey::GetInstance()->ResetForTest();
        const std::string dir = m_root.path() + "/server";
        ASSERT_TRUE(CRefServerKeyPair::InstallInto(dir));
        m_server = std::make_unique<CRefServerProcess>(dir);
    }

    // Stop has to return 0 here, so a test that stops the server itself must start it again before
    // it ends.
    void TearDown() override {
        EXPECT_EQ(m_server->Stop(), 0) << "the server stops cleanly on SIGTERM\n"
                                       << m_server->Log();
        olm::RemoveOpensslInterface();
    }

    // The public key is loaded after the start because InstallInto places just the private half in
    // the directory. The loaded key is process-wide too, and logins made afterwards are sealed
    // with it.
    void StartServer(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(m_server->Start(extra)) << m_server->Log();
        ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(m_server->PublicKeyPath()));
    }

    // A failed ASSERT in this helper marks the test as failed but returns only from the helper, so
    // the test body carries on with its next line.
    void ConnectAndLogIn(CScriptedAgent& agent) {
        ASSERT_TRUE(agent.Connect(m_server->TcpPort()));
        std::string error;
        ASSERT_TRUE(agent.LogIn(error)) << error << "\n" << m_server->Log();
    }

    // The record of the message whose payload is `payload`.
    stReceived WaitPayload(const std::string& payload) {
        // Stays a default record when the wait times out; the EXPECT then reports it and the test
        // goes on. The first match wins, so payloads looked up this way should be unique within a
        // test.
        stReceived found;
        EXPECT_TRUE(m_server->WaitReceived(
            [&](const stReceived& r) { return r.payload == payload; }, found))
            << "never recorded: " << payload;
        return found;
    }

    tarvo_test::TempDir m_root;
    std::unique_ptr<CRefServerProcess> m_server;
};

// A raw client of DIR/control.sock: one line out, one line back (bounded).
class ControlSocket {
  public:
    explicit ControlSocket(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the struct was zeroed, so the path
        // stays null-terminated.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 &&
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            // Marks the failed connection for connected() and keeps the destructor from closing
            // the descriptor a second time.
            m_fd = -1;
        }
    }
    ~ControlSocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool connected() const { return m_fd >= 0; }
    // The reply line to `line` ("" when none came within the time).
    std::string Ask(const std::string& line, int timeoutMs = 5000) {
        // An empty line sends nothing and just waits for output. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test program.
        if (!line.empty()) {
            ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
        std::string reply;
        char c = 0;
        pollfd p{m_fd, POLLIN, 0};
        // Reads one byte at a time so that nothing after the newline is consumed. The timeout
        // applies to each byte, not to the whole reply, and an early close returns what has come
        // so far. With m_fd at -1, poll ignores the entry and times out, which gives "".
        while (::poll(&p, 1, timeoutMs) > 0 && ::recv(m_fd, &c, 1, 0) == 1 && c != '\n') {
            reply.push_back(c);
        }
        return reply;
    }

  private:
    int m_fd = -1;
};

// The server derives the same session key as the module's own key code: what the
// agent seals after the login, the server records decrypted.
TEST_F(RefServerProtocolTest, LoginYieldsTheKeyTheModuleDerives) {
    for (const bool newMode : {false, true}) {
        SCOPED_TRACE(newMode ? "new mode" : "classic mode");
        // On the first pass no server has been started yet, so the result is not checked.
        m_server->Stop();
        // Without this, the second pass could find the first pass's T_MSG_LOGIN record, since the
        // waits take the earliest match in the file.
        std::remove((m_server->Dir() + "/received.jsonl").c_str());
        StartServer(newMode ? std::vector<std::string>{"--new-mode"} : std::vector<std::string>{});
        CScriptedAgent agent(newMode);
        ConnectAndLogIn(agent);
        ASSERT_TRUE(agent.SendMessage("T_MSG_SCRIPTED", newMode ? "{\"n\":\"new\"}" : "{\"n\":1}"));

        const stReceived got = WaitPayload(newMode ? "{\"n\":\"new\"}" : "{\"n\":1}");
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.type, "T_MSG_SCRIPTED");
        EXPECT_EQ(got.frameType, newMode ? 14 : 12);
        EXPECT_EQ(got.safeMode, 1);
        stReceived login;
        ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_LOGIN", login));
        EXPECT_EQ(login.error, "");
        EXPECT_EQ(login.safeMode, 0);
        EXPECT_NE(login.payload.find("\"ck\":"), std::string::npos) << login.payload;
        // Consecutive numbers show that nothing else was numbered between the login and the
        // scripted message.
        EXPECT_EQ(login.seq + 1, got.seq);
        // Makes the second pass start without the classic session's key.
        CProtocolKey::GetInstance()->ResetForTest();
    }
}

TEST_F(RefServerProtocolTest, BrokenRulesAreRecordedAsErrors) {
    StartServer();
    struct Case {
        const char* what;
        std::function<void(CScriptedAgent&)> send;
        const char* payloadOrType; // how to find the record
        const char* error;         // a part of the recorded error
    };
    const Case cases[] = {
        {"a message before any login",
         [](CScriptedAgent& a) {
             CProtocolKey::GetInstance()->SetProtocolKeyForTest(std::string(32, 'k'));
             a.SendMessage("T_MSG_EARLY", "{\"early\":1}");
         },
         "T_MSG_EARLY", "message before the login"},
        {"a new-mode frame on a classic server",
         [](CScriptedAgent& a) {
             std::string error;
             ASSERT_TRUE(a.LogIn(error)) << error;
             CScriptedAgent newMode(true);
             std::string type = "T_MSG_WRONG_FRAME", body;
             CProtocol::SerializeWith(newMode.Context(), type, "{}", "", body, "");
             a.SendFrame(14, body);
         },
         "T_MSG_WRONG_FRAME", "frame type 14, expected 12"},
        {"members out of order",
         [](CScriptedAgent& a) {
             std::string error;
             ASSERT_TRUE(a.LogIn(error)) << error;
             std::string body;
             std::vector<unsigned char> sealed;
             const std::string key = CScriptedAgent::kDefaultKey;
             CProtocol::aesEncrypt("{\"type\":\"T_MSG_DISORDER\",\"app\":\"Morrowkit\"}",
                                   std::vector<unsigned char>(key.begin(), key.end()), sealed);
             a.SendFrame(12, olm::CAlgorithmUtil::toBase64(sealed));
         },
         "T_MSG_DISORDER", "members out of order"},
        {"a payload under another key",
         [](CScriptedAgent& a) {
             std::string error;
             ASSERT_TRUE(a.LogIn(error)) << error;
             CProtocolKey::GetInstance()->SetProtocolKeyForTest(std::string(32, 'k'));
             a.SendMessage("T_MSG_WRONG_KEY", "{}");
         },
         "T_MSG_WRONG_KEY", "does not decrypt under the protocol key"},
        {"a body that is no Base64", [](CScriptedAgent& a) { a.SendFrame(12, "**not base64**"); },
         "", "not Base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CScriptedAgent agent;
        ASSERT_TRUE(agent.Connect(m_server->TcpPort()));
        c.send(agent);
        stReceived got;
        ASSERT_TRUE(m_server->WaitReceived(
            [&](const stReceived& r) {
                return r.type == c.payloadOrType && r.error.find(c.error) != std::string::npos;
            },
            got))
            << "no record with error \"" << c.error << "\"";
    }
}

// With the response held back, anything but a login is a breach of the login gate.
// A login the server cannot answer (its "ck" sealed under another key) is
// recorded as an error and changes nothing: the session keeps its key, its
// messages decrypt and pushes still reach it.
TEST_F(RefServerProtocolTest, AnUnanswerableLoginLeavesTheSessionAsItWas) {
    StartServer();
    CScriptedAgent agent;
    ConnectAndLogIn(agent);
    // Saved because the second login below can replace the key in the process-wide singleton.
    const std::string sessionKey = CProtocolKey::GetInstance()->GetProtocolKey();

    tarvo_test::TestRsaKey otherKey;
    ASSERT_TRUE(otherKey.WritePublicKeyPem(m_root.file("other_public.pem")));
    // From here on a login's "ck" is sealed for a key pair whose private half the server does not
    // have. The server can still read the message around it, which is how the "posing" payload
    // gets recorded.
    ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(m_root.file("other_public.pem")));
    ASSERT_TRUE(agent.SendMessage("T_MSG_LOGIN", "{\"version\":\"posing\"}"));
    // The session's own key goes back in before the next message, since T_MSG_AFTER is meant to
    // show that the server still decrypts with it.
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(sessionKey);
    ASSERT_TRUE(agent.SendMessage("T_MSG_AFTER", "{\"after\":1}"));

    EXPECT_EQ(WaitPayload("{\"after\":1}").error, "");
    stReceived login;
    ASSERT_TRUE(m_server->WaitReceived(
        [](const stReceived& r) { return r.payload.find("posing") != std::string::npos; }, login));
    EXPECT_NE(login.error.find("does not open"), std::string::npos) << login.error;
    EXPECT_EQ(m_server->EventsOf("login-refused").size(), 1u);

    ASSERT_EQ(m_server->Push({"--type", "T_MSG_STILL_THERE", "--data", "{}"}), 0);
    std::string type, data;
    // The first message read after the refused login is the push, so no login response was sent in
    // between.
    ASSERT_TRUE(agent.ReadMessage(type, data));
    EXPECT_EQ(type, "T_MSG_STILL_THERE");
    EXPECT_NE(ReadFile(m_server->Dir() + ".push.out").find("to 1 agent"), std::string::npos);
}

// A second server on the same directory stops at once and leaves the first one
// its files and its control socket.
TEST_F(RefServerProtocolTest, ASecondServerOnTheSameDirectoryRefusesToStart) {
    StartServer();
    // Kept to compare with the file after the second start, which must not have rewritten it.
    const std::string ports = ReadFile(m_server->Dir() + "/ports.json");
    EXPECT_EQ(RunToEnd({Bin("tarvo-refserver"), "--dir", m_server->Dir(), "--tcp-port", "0"},
                       m_root.file("second.out"), m_root.file("second.err")),
              1);
    EXPECT_NE(ReadFile(m_root.file("second.err")).find("another tarvo-refserver is running"),
              std::string::npos)
        << ReadFile(m_root.file("second.err"));
    EXPECT_EQ(ReadFile(m_server->Dir() + "/ports.json"), ports);
    EXPECT_EQ(m_server->SetFault("none"), 0) << "the first server's control socket still answers";

    // Even with the lock file gone, a control socket that answers is left alone.
    ASSERT_EQ(::unlink((m_server->Dir() + "/server.lock").c_str()), 0);
    // With the lock file gone, this start gets past the check that stopped the second one, so the
    // answering control socket has to stop it. HTTP port 0 avoids a clash over the recorded port,
    // which would be a different failure.
    EXPECT_EQ(RunToEnd({Bin("tarvo-refserver"), "--dir", m_server->Dir(), "--tcp-port", "0",
                        "--http-port", "0"},
                       m_root.file("third.out"), m_root.file("third.err")),
              1);
    EXPECT_NE(ReadFile(m_root.file("third.err")).find("a server already answers on"),
              std::string::npos)
        << ReadFile(m_root.file("third.err"));
    // An answer here shows that the third start neither removed nor replaced the first server's
    // socket.
    EXPECT_EQ(m_server->SetFault("none"), 0);
}

// Restarted on its directory, the server listens on the port of its last run
// unless told otherwise; a port that is taken by then is named.
TEST_F(RefServerProtocolTest, RestartListensOnThePortsOfTheLastRun) {
    StartServer();
    const int port = m_server->TcpPort();
    m_server->Stop();
    const std::string dir = m_server->Dir();
    {
        CChildProcess again;
        // (The HTTP port is left free: another test may hold the recorded one by now.)
        ASSERT_TRUE(again.Start({Bin("tarvo-refserver"), "--dir", dir, "--http-port", "0"},
                                dir + ".2.out", dir + ".2.err"));
        CScriptedAgent agent;
        ASSERT_TRUE(WaitFor([&] { return agent.Connect(port); }, 30s)) << ReadFile(dir + ".2.err");
        EXPECT_NE(ReadFile(dir + "/ports.json").find(std::to_string(port)), std::string::npos);
        EXPECT_EQ(again.Stop(), 0);
    }
    // Taken by another listener: the start fails and says which port and why.
    const tarvo_test::LoopbackListener blocker(1, port);
    ASSERT_TRUE(blocker.valid());
    EXPECT_EQ(RunToEnd({Bin("tarvo-refserver"), "--dir", dir, "--http-port", "0"}, dir + ".3.out",
                       dir + ".3.err"),
              1);
    const std::string err = ReadFile(dir + ".3.err");
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
    EXPECT_NE(err.find("ports.json"), std::string::npos) << err;
    StartServer(); // an explicit --tcp-port 0 wins over the recorded port
    EXPECT_NE(m_server->TcpPort(), port);
}

// A push's frame size is bounded like the command line's; idle control clients
// lock nothing out; a peer of another uid is told it is refused.
TEST_F(RefServerProtocolTest, ControlConnectionsAreBoundedAndNeverLockOut) {
    StartServer();
    const std::string socketPath = m_server->Dir() + "/control.sock";
    {
        ControlSocket control(socketPath);
        // Sent straight to the socket, past the push command's own option checks, so the server's
        // check is the one that answers. The value is far above the 5242880-byte body limit and
        // does not fit in 32 bits.
        const std::string reply = control.Ask(
            "{\"cmd\":\"push\",\"type\":\"T\",\"data\":\"{}\",\"frame_size\":64000000000}\n");
        EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
        EXPECT_NE(reply.find("frame_size"), std::string::npos) << reply;
    }
    // Held by pointer because ControlSocket closes its descriptor when destroyed: growing a vector
    // of plain objects would copy them, and the old copies would close sockets still in use. All
    // 40 stay open and silent to the end of the test, so the commands below must be served
    // alongside them.
    std::vector<std::unique_ptr<ControlSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<ControlSocket>(socketPath));
        ASSERT_TRUE(idle.back()->connected());
    }
    EXPECT_EQ(m_server->SetFault("none"), 0) << ReadFile(m_server->Dir() + ".fault.err");
    // No agent is connected here, and a push that reaches nobody still exits with 0.
    EXPECT_EQ(m_server->Push({"--type", "T_MSG_X", "--data", "{}"}), 0);

    if (::geteuid() != 0) {
        return; // a peer of another uid needs root to make
    }
    // Opens the way for another uid: the socket itself, the server's 0700 directory and the root
    // above it. Otherwise the connect would fail on file permissions before the server could look
    // at the peer. Mode 0711 lets others pass through a directory without listing it.
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(m_server->Dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(m_root.path().c_str(), 0711), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never runs the fixture's TearDown or destructors,
    // which would act on the parent's server and directory. It reports by exit code: 0 for the
    // expected refusal, 3 when the ids could not be changed, 4 for another reply or none.
    if (child == 0) {
        // The group goes first, because once the uid is no longer root the process may not change
        // its gid.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        ControlSocket stranger(socketPath);
        const std::string reply = stranger.Ask("{\"cmd\":\"fault\",\"mode\":\"silent\"}\n");
        ::_exit(reply.find("\"error\":\"refused\"") != std::string::npos ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(RefServerProtocolTest, MessageBeforeTheLoginResponseBreaksTheGate) {
    // The messages are sent by hand instead of through LogIn, so that the second one leaves while
    // the response is still being held back.
    StartServer({"--login-delay-ms", "1500"});
    CScriptedAgent agent;
    ASSERT_TRUE(agent.Connect(m_server->TcpPort()));
    ASSERT_TRUE(agent.SendMessage("T_MSG_LOGIN", "{\"version\":\"1\"}"));
    ASSERT_TRUE(agent.SendMessage("T_MSG_TOO_SOON", "{}"));
    stReceived got;
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_TOO_SOON", got));
    EXPECT_EQ(got.error, "message sent before the login response");

    std::string type, data;
    // The clock starts only after the early message was found in the record, when part of the 1500
    // ms has already passed. The check below therefore asks for 1000 ms, which leaves 500 ms for
    // sending and recording.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.ReadMessage(type, data, 5s));
    EXPECT_EQ(type, "T_MSG_LOGIN_RSP");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1000ms) << "the response was held back";
}

// The reader takes frames in any fragments and up to 5242880 bytes of body; one
// byte more ends the connection.
TEST_F(RefServerProtocolTest, FramesArriveInFragmentsAndUpToTheLimit) {
    StartServer();
    CScriptedAgent agent;
    ASSERT_TRUE(agent.Connect(m_server->TcpPort()));
    std::string error;
    ASSERT_TRUE(agent.LogIn(error)) << error;

    // Two messages, sent one byte at a time, as one stream.
    std::string stream;
    for (const char* payload : {"{\"frag\":1}", "{\"frag\":2}"}) {
        std::string type = "T_MSG_FRAGMENT", body;
        ASSERT_TRUE(CProtocol::SerializeWith(agent.Context(), type, payload, "", body, ""));
        stream += CWire::Frame(12, body);
    }
    for (char c : stream) {
        ASSERT_TRUE(agent.SendRaw(std::string(1, c)));
    }
    EXPECT_EQ(WaitPayload("{\"frag\":1}").error, "");
    EXPECT_EQ(WaitPayload("{\"frag\":2}").error, "");

    // A body of exactly the limit is taken (and recorded as undecodable).
    ASSERT_TRUE(agent.SendFrame(12, std::string(5242880, 'A')));
    stReceived big;
    ASSERT_TRUE(
        m_server->WaitReceived([](const stReceived& r) { return !r.error.empty(); }, big, 20s));
    EXPECT_EQ(big.error, "body does not decrypt under the default key");

    bool closed = false;
    ASSERT_TRUE(agent.SendRaw(std::string("\x00\x0c\x00\x50\x00\x01", 6)));
    agent.ReadRaw(5s, closed);
    EXPECT_TRUE(closed) << "a 5242881-byte header ends the connection";
    const auto errors = m_server->EventsOf("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().detail, "frame length out of range: 5242881");
}

TEST_F(RefServerProtocolTest, PushesAreSealedForEachLoggedInAgent) {
    StartServer();
    CScriptedAgent agent;
    ConnectAndLogIn(agent);

    ASSERT_EQ(m_server->Push({"--type", "T_MSG_PUSHED", "--data", "{\"p\":1}", "--obj-id", "o-1"}),
              0);
    std::string type, data;
    ASSERT_TRUE(agent.ReadMessage(type, data));
    // An object id changes both parts: the type gains a suffix, and the data becomes an object
    // that carries the original text as a string in its "data" member, hence the escaped quotes.
    EXPECT_EQ(type, "T_MSG_PUSHED_WITH_OBJ_ID");
    EXPECT_NE(data.find("\"data\":\"{\\\"p\\\":1}\""), std::string::npos) << data;

    // Padded to the largest body the module takes.
    ASSERT_EQ(m_server->Push({"--type", "T_MSG_BIG", "--data", "{}", "--frame-size", "5242880"}),
              0);
    stWireFrame frame;
    // Read as a raw frame so that the body's size can be checked before it is opened. The data
    // still comes out as "{}", so the padding lies outside it.
    ASSERT_EQ(agent.ReadFrame(frame, 20s), CScriptedAgent::ReadResult::Frame);
    EXPECT_EQ(frame.body.size(), 5242880u);
    std::string envelope;
    ASSERT_TRUE(CScriptedAgent::OpenServerBody(frame.body, envelope));
    ASSERT_TRUE(CProtocol::Deserialize(envelope, type, data));
    EXPECT_EQ(type, "T_MSG_BIG");
    EXPECT_EQ(data, "{}");
}

TEST_F(RefServerProtocolTest, KeepAlivesGoOutWithABodyAndAreAnswered) {
    StartServer({"--keepalive-ms", "200"});
    CScriptedAgent agent;
    ConnectAndLogIn(agent);
    stWireFrame frame;
    ASSERT_EQ(agent.ReadFrame(frame, 5s), CScriptedAgent::ReadResult::Frame);
    EXPECT_EQ(frame.type, 1);
    EXPECT_FALSE(frame.body.empty()) << "the module only answers keep-alives with a body";

    ASSERT_TRUE(agent.SendFrame(1, ""));
    // First the server's own record shows that it received the empty keep-alive; the loop below
    // then looks for the reply.
    ASSERT_TRUE(WaitFor([&] { return !m_server->EventsOf("keepalive").empty(); }, 5s));
    // Our empty keep-alive is answered by an empty one, between the server's own.
    bool answered = false;
    // The server's periodic keep-alives carry a body, so an empty one can be told apart as the
    // answer. At one every 200 ms, 20 frames cover about 4 seconds of them.
    for (int i = 0; i < 20 && !answered; ++i) {
        ASSERT_EQ(agent.ReadFrame(frame, 5s), CScriptedAgent::ReadResult::Frame);
        answered = frame.type == 1 && frame.body.empty();
    }
    EXPECT_TRUE(answered);
}

TEST_F(RefServerProtocolTest, FaultModesShowOnTheWire) {
    struct Case {
        const char* mode;
        std::function<void(const std::string& bytes, bool closed)> check;
    };
    const Case cases[] = {
        {"close-on-accept",
         [](const std::string& bytes, bool closed) {
             EXPECT_TRUE(closed);
             EXPECT_EQ(bytes, "");
         }},
        {"oversize-frame",
         [](const std::string& bytes, bool closed) {
             EXPECT_FALSE(closed);
             EXPECT_EQ(bytes, std::string("\x00\x0c\x00\x50\x00\x01", 6));
         }},
        {"half-frame",
         [](const std::string& bytes, bool closed) {
             EXPECT_FALSE(closed);
             ASSERT_GT(bytes.size(), 6u);
             const stTLV header = CWire::DecodeHeader(bytes.data());
             EXPECT_GT(static_cast<std::size_t>(header.GetLength()), bytes.size() - 6);
         }},
        {"garbage",
         [](const std::string& bytes, bool closed) {
             EXPECT_FALSE(closed);
             ASSERT_GT(bytes.size(), 6u);
             EXPECT_EQ(bytes.substr(bytes.size() - 6), std::string(6, '\xFF'));
         }},
        {"silent",
         [](const std::string& bytes, bool closed) {
             EXPECT_FALSE(closed);
             EXPECT_EQ(bytes, "") << "no login response, no keep-alive";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_server->Stop();
        StartServer({"--fault", c.mode, "--keepalive-ms", "100"});
        CScriptedAgent agent;
        ASSERT_TRUE(agent.Connect(m_server->TcpPort()));
        agent.SendMessage("T_MSG_LOGIN", "{\"version\":\"1\"}");
        bool closed = false;
        const std::string bytes = agent.ReadRaw(800ms, closed);
        c.check(bytes, closed);
        if (!closed) {
            // Ending the fault ends the stalled connection; the next one is served.
            ASSERT_EQ(m_server->SetFault("none"), 0);
            agent.ReadRaw(5s, closed);
            EXPECT_TRUE(closed);
            ConnectAndLogIn(agent);
        }
        CProtocolKey::GetInstance()->ResetForTest();
    }
}

TEST_F(RefServerProtocolTest, FaultCountLimitsTheFaultToTheFirstConnections) {
    // A count of 1 is used up by the first connection, so the second one must get a full login
    // without any fault command in between.
    StartServer({"--fault", "close-on-accept", "--fault-count", "1"});
    CScriptedAgent agent;
    ASSERT_TRUE(agent.Connect(m_server->TcpPort()));
    bool closed = false;
    agent.ReadRaw(5s, closed);
    EXPECT_TRUE(closed);
    ConnectAndLogIn(agent);
}

TEST_F(RefServerProtocolTest, CommandLineFailuresAreClear) {
    struct Case {
        std::vector<std::string> args;
        // 2 stands for a command line that is rejected, 1 for a well-formed command that finds no
        // server. A push without --data gives 2 even though its directory does not exist, so the
        // options are checked first.
        int exitCode;
        const char* message;
    };
    // Never created, so no server can be answering there.
    const std::string nowhere = m_root.path() + "/nowhere";
    const Case cases[] = {
        {{"push", "--dir", nowhere, "--type", "T_MSG_X", "--data", "{}"},
         1,
         "is tarvo-refserver running"},
        {{"push", "--dir", nowhere, "--type", "T_MSG_X"},
         2,
         "push needs --type TYPE and --data TEXT"},
        {{"--dir", nowhere, "--fault", "sometimes"}, 2, "bad value for --fault"},
        {{"--dir", nowhere, "--cloud", "nimbus"}, 2, "bad value for --cloud"},
        {{"--dir", nowhere, "--http-fault", "sometimes"}, 2, "bad value for --http-fault"},
        {{"--dir", nowhere, "--aws-token", "maybe"}, 2, "bad value for --aws-token"},
        {{"fault", "--dir", nowhere}, 2, "fault needs --mode"},
        {{"--tcp-port", "1"}, 2, "--dir DIR is required"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {Bin("tarvo-refserver")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        // RunToEnd waits for the process to exit, so the rejected server options must end it
        // before it begins to serve.
        EXPECT_EQ(RunToEnd(args, m_root.file("cli.out"), m_root.file("cli.err")), c.exitCode);
        EXPECT_NE(ReadFile(m_root.file("cli.err")).find(c.message), std::string::npos)
            << ReadFile(m_root.file("cli.err"));
    }
    StartServer(); // TearDown expects a server to stop
}

} // namespace
} // namespace tarvo_e2e
