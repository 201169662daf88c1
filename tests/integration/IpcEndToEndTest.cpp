// End to end through the local IPC relay: tarvo-ipc clients, tarvo-host with the
// module, and tarvo-refserver, all on 127.0.0.1.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "integration/AgentHostProcess.h"
#include "integration/ListenerRecords.h"
#include "integration/RefServerProcess.h"
#include "support/ChildProcess.h"
#include "support/IpcTestClient.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using tarvo_e2e::Bin;
using tarvo_e2e::CAgentHostProcess;
using tarvo_e2e::CChildProcess;
using tarvo_e2e::CRefServerProcess;
using tarvo_e2e::PushUntilHeard;
using tarvo_e2e::ReadHeard;
using tarvo_e2e::RunToEnd;
using tarvo_e2e::stHeard;
using tarvo_e2e::stReceived;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// An installation (application directory two levels below the root, with the
// global configuration and update directories beside them) whose network_config
// points at a reference server, the server, and the host running the module.
class IpcEndToEndTest : public ::testing::Test {
  protected:
    // Both paths hang off m_root: the server gets "<root>/server" and the host the root itself.
    // That works because m_root is declared before the two members built from it.
    IpcEndToEndTest() : m_server(m_root.path() + "/server"), m_host(m_root.path()) {}

    // The server has to be up before the host, since StartHost copies its port and key path into
    // the host's settings. A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(mkdir(m_server.Dir().c_str(), 0700), 0);
        ASSERT_TRUE(m_server.Start()) << "tarvo-refserver did not start\n" << m_server.Log();
        ASSERT_TRUE(StartHost());
        // Taken from the host only after it started; IpcSend and StartListen build their command
        // lines from it.
        m_appDir = m_host.AppDir();
    }

    // The host is stopped while the server is normally still up, and its exit status is checked
    // with EXPECT so that a bad one does not keep the server from being stopped. A test that
    // stopped the server itself gets a second Stop here.
    void TearDown() override {
        EXPECT_EQ(m_host.Stop(), 0) << "tarvo-host must stop cleanly on SIGTERM\n" << m_host.Log();
        m_server.Stop();
    }

    // ADD_FAILURE records the logs but does not leave the function, so each failing step also
    // returns false and the ASSERT in SetUp ends the setup.
    bool StartHost() {
        CAgentHostProcess::stSettings settings;
        settings.nServerPort = m_server.TcpPort();
        settings.strServerPublicKey = m_server.PublicKeyPath();
        if (!m_host.Start(settings)) {
            ADD_FAILURE() << "cannot start tarvo-host\n" << m_host.Log();
            return false;
        }
        // Sent once the login response was taken: the session is up.
        stReceived osVersion;
        if (!m_server.WaitReceivedType("T_MSG_OS_VERSION", osVersion, 30s)) {
            // Both logs are printed because a login that never completes can have its cause on
            // either side.
            ADD_FAILURE() << "the module did not log in to the server\n--- host\n"
                          << m_host.Log() << "--- server\n"
                          << m_server.Log();
            return false;
        }
        return true;
    }

    std::string SocketPath() const { return m_appDir + "/run/ipc.sock"; }

    // Returns the tool's exit status. Each call names the same send.out and send.err, so a caller
    // that wants the error text reads it right after its own call.
    int IpcSend(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {Bin("tarvo-ipc"), "--app-dir", m_appDir, "send"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunToEnd(args, m_root.file("send.out"), m_root.file("send.err"));
    }

    // Returns once the process is started, which is earlier than its registration with the host,
    // so a single push sent now may be missed. The name is both the client name and the stem of
    // the output files, so listeners of one test need different names.
    bool StartListen(CChildProcess& listener, const std::string& name) {
        return listener.Start(
            {Bin("tarvo-ipc"), "--app-dir", m_appDir, "listen", "--name", name, "--timeout", "60"},
            m_root.file(name + ".out"), m_root.file(name + ".err"));
    }

    bool PushUntilHeard(const std::vector<std::string>& pushArgs,
                        const std::function<bool()>& heard) {
        // The qualification is needed: inside the class the plain name finds this member and not
        // the imported function.
        return tarvo_e2e::PushUntilHeard(m_server, pushArgs, heard);
    }

    // Must stay the first member. The server and host are built from its path, and as members are
    // destroyed in reverse order the directory outlives both of them.
    tarvo_test::TempDir m_root;
    CRefServerProcess m_server;
    std::string m_appDir;
    CAgentHostProcess m_host;
};

TEST_F(IpcEndToEndTest, SentMessagesReachTheServerUnderTheRightType) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* data;
        const char* expectedType;
        const char* expectedObjId;
    };
    // Each payload carries its own mark, so the server's record of one case cannot be mistaken for
    // another's. In the second case the --type value is expected to have no effect:
    // T_MSG_E2E_IGNORED goes in and T_MSG_SUBPROCESS comes out.
    const Case cases[] = {
        {"plain message: the type inside the data",
         {"--name", "e2e_plain", "--type", "T_MSG_E2E_PLAIN"},
         "{\"type\":\"T_MSG_E2E_PLAIN\",\"mark\":\"plain-1\"}",
         "T_MSG_E2E_PLAIN",
         ""},
        {"plain message without a type inside: the sub-process type",
         {"--name", "e2e_untyped", "--type", "T_MSG_E2E_IGNORED"},
         "{\"mark\":\"untyped-2\"}",
         "T_MSG_SUBPROCESS",
         ""},
        {"object message keeps its own type and carries the object id",
         {"--name", "e2e_object", "--type", "T_MSG_E2E_OBJECT", "--obj-id", "pod-42", "--priority",
          "0"},
         "{\"mark\":\"object-3\"}",
         "T_MSG_E2E_OBJECT",
         "pod-42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--data", c.data});
        // Exit status 0 says only that the tool handed the message over, so arrival at the server
        // is waited for separately.
        ASSERT_EQ(IpcSend(args), 0) << ReadFile(m_root.file("send.err"));

        stReceived got;
        // The match is on the payload and not on the type, so a message filed under a wrong type
        // shows up as a mismatch below instead of as a timeout.
        ASSERT_TRUE(
            m_server.WaitReceived([&](const stReceived& r) { return r.payload == c.data; }, got))
            << "the server never received " << c.data;
        EXPECT_EQ(got.type, c.expectedType);
        EXPECT_EQ(got.objId, c.expectedObjId);
    }
}

// The tool exits as soon as its message is sent, and that exit is the departure being tested; the
// message itself is not looked at.
TEST_F(IpcEndToEndTest, ClientThatGoesAwayIsReportedToTheServer) {
    ASSERT_EQ(IpcSend({"--name", "e2e_leaving", "--type", "T_MSG_E2E_PLAIN", "--data",
                       "{\"type\":\"T_MSG_E2E_PLAIN\"}"}),
              0)
        << ReadFile(m_root.file("send.err"));

    stReceived got;
    ASSERT_TRUE(m_server.WaitReceived(
        [](const stReceived& r) {
            // This is a search in the raw text, so it depends on the event being written without a
            // space after the colon. The name keeps events about other clients from matching.
            return r.type == "T_MSG_TARVO_IPC_EVENT" &&
                   r.payload.find("\"client_name\":\"e2e_leaving\"") != std::string::npos;
        },
        got))
        << "no client event for e2e_leaving";
    rapidjson::Document doc;
    doc.Parse(got.payload.c_str());
    // Member lookup in rapidjson needs an object, so anything else must end the test before the
    // lines below.
    ASSERT_TRUE(doc.IsObject()) << got.payload;
    EXPECT_STREQ(doc["info"].GetString(), "disconnect");
    // The value differs from run to run, so only its length is checked.
    EXPECT_EQ(std::string(doc["current_time"].GetString()).size(), 19u) << got.payload;
}

TEST_F(IpcEndToEndTest, ServerPushReachesListeningClients) {
    CChildProcess listener;
    ASSERT_TRUE(StartListen(listener, "e2e_listener"));
    const std::string heardPath = m_root.file("e2e_listener.out");
    // Reads the whole output file again on each poll, because the listener is still writing it.
    // The first match wins, so extra copies caused by repeated pushes do no harm.
    auto heardType = [&](const std::string& type, stHeard& out) {
        for (const stHeard& h : ReadHeard(heardPath)) {
            if (h.type == type) {
                out = h;
                return true;
            }
        }
        return false;
    };

    stHeard plain;
    // The first push may need repeats until the listener is registered. The second wait looks for
    // a different type, so leftover copies of this message cannot satisfy it.
    ASSERT_TRUE(PushUntilHeard({"--type", "T_MSG_E2E_PUSH", "--data", "{\"mark\":\"push-1\"}"},
                               [&] { return heardType("T_MSG_E2E_PUSH", plain); }))
        << "the listener heard:\n"
        << ReadFile(heardPath);
    EXPECT_EQ(plain.sender, "protocol_ipc_client");
    EXPECT_EQ(plain.data, "{\"mark\":\"push-1\"}") << "the payload, decrypted";

    // An object message goes out under the suffixed type and sender, with the
    // whole envelope (its data decrypted) as the data.
    stHeard object;
    ASSERT_TRUE(PushUntilHeard(
        {"--type", "T_MSG_E2E_PUSH", "--data", "{\"mark\":\"push-2\"}", "--obj-id", "pod-7"},
        [&] { return heardType("T_MSG_E2E_PUSH_WITH_OBJ_ID", object); }))
        << "the listener heard:\n"
        << ReadFile(heardPath);
    EXPECT_EQ(object.sender, "protocol_ipc_client_with_obj_id");
    rapidjson::Document envelope;
    // There are two layers of text: the heard data is a string holding the envelope, and the
    // envelope's "data" member is again a string holding the pushed JSON, hence GetString and not
    // a nested object.
    envelope.Parse(object.data.c_str());
    ASSERT_TRUE(envelope.IsObject()) << object.data;
    EXPECT_STREQ(envelope["obj_id"].GetString(), "pod-7");
    EXPECT_STREQ(envelope["data"].GetString(), "{\"mark\":\"push-2\"}");

    EXPECT_EQ(listener.Stop(), 0) << "a stopped listener that heard messages exits 0\n"
                                  << ReadFile(m_root.file("e2e_listener.err"));
}

// A type the server sent with ill-formed UTF-8 reaches a listener as U+FFFD,
// beside the rest of the message as sent.
TEST_F(IpcEndToEndTest, ServerTextReachesLocalClientsAsValidUtf8) {
    CChildProcess listener;
    ASSERT_TRUE(StartListen(listener, "e2e_utf8"));
    const std::string heardPath = m_root.file("e2e_utf8.out");
    ASSERT_TRUE(
        PushUntilHeard({"--type", "T_MSG_E2E_\xFF\xC3", "--data", "{\"mark\":\"\xC3\xA9\"}"},
                       [&] { return !ReadHeard(heardPath).empty(); }))
        << "the listener heard:\n"
        << ReadFile(heardPath);
    const stHeard heard = ReadHeard(heardPath).front();
    EXPECT_EQ(heard.type, "T_MSG_E2E_\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(heard.data, "{\"mark\":\"\xC3\xA9\"}");
    EXPECT_EQ(listener.Stop(), 0) << ReadFile(m_root.file("e2e_utf8.err"));
}

// Connections that never say hello (more than the 64 clients) keep neither a
// status request nor a sender out.
TEST_F(IpcEndToEndTest, SilentConnectionsKeepNoOneOut) {
    std::vector<tarvo_test::IpcTestClient> silent(80);
    for (tarvo_test::IpcTestClient& connection : silent) {
        ASSERT_TRUE(connection.ConnectRaw(SocketPath()));
    }
    const int status = RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_appDir, "status"},
                                m_root.file("status.out"), m_root.file("status.err"));
    EXPECT_EQ(status, 0) << ReadFile(m_root.file("status.err"));
    EXPECT_EQ(IpcSend({"--name", "e2e_after_silent", "--data", "{\"type\":\"T_MSG_E2E_PLAIN\"}"}),
              0)
        << ReadFile(m_root.file("send.err"));
}

TEST_F(IpcEndToEndTest, LocalClientsAreToldWhenTheServerGoesAway) {
    CChildProcess listener;
    ASSERT_TRUE(StartListen(listener, "e2e_status"));
    const std::string heardPath = m_root.file("e2e_status.out");
    // Any heard line proves that the listener is registered. Without this step the server could
    // stop before the listener was there to be told.
    ASSERT_TRUE(PushUntilHeard({"--type", "T_MSG_E2E_PING", "--data", "{}"}, [&] {
        return !ReadHeard(heardPath).empty();
    })) << "the listener never connected";

    m_server.Stop();
    ASSERT_TRUE(WaitFor(
        [&] {
            // The first network notification decides: it must already have this sender and this
            // exact text, including the space after the colon, because later ones are not
            // examined.
            for (const stHeard& h : ReadHeard(heardPath)) {
                if (h.type == "T_MSG_IPC_NETWORK_NOTIFY") {
                    return h.sender == "network_ipc_client" && h.data == "{\"network_connect\": 0}";
                }
            }
            return false;
        },
        15s))
        << "the listener heard:\n"
        << ReadFile(heardPath);
}

TEST_F(IpcEndToEndTest, IpcToolFailsClearlyWithoutHost) {
    // A fresh directory in which no host was started, unlike m_appDir, whose host runs during the
    // whole test.
    tarvo_test::TempDir nowhere;
    const int rc = RunToEnd({Bin("tarvo-ipc"), "--app-dir", nowhere.path(), "send", "--name", "x",
                             "--type", "T_MSG_X", "--data", "{}"},
                            m_root.file("nohost.out"), m_root.file("nohost.err"));
    EXPECT_NE(rc, 0);
    EXPECT_NE(ReadFile(m_root.file("nohost.err")).find("is tarvo-host running"), std::string::npos)
        << ReadFile(m_root.file("nohost.err"));

    // This time the host is running but nothing is pushed, so the one-second timeout passes with
    // the count of 1 unmet.
    const int listenRc = RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_appDir, "listen", "--name",
                                   "e2e_quiet", "--count", "1", "--timeout", "1"},
                                  m_root.file("quiet.out"), m_root.file("quiet.err"));
    EXPECT_EQ(listenRc, 1) << "--count 1 with nothing heard within the timeout fails";
}

// The README's main job, run on the programs of this build: it must see every step.
TEST(DemoScript, SeesEveryStepAndStopsCleanly) {
    tarvo_test::TempDir dir;
    // The limit of 150 s covers the whole script, which starts the programs from the given
    // directory.
    const int rc =
        RunToEnd({std::string(TARVO_SOURCE_DIR) + "/scripts/demo", "--bin-dir", TARVO_BIN_DIR},
                 dir.file("demo.out"), dir.file("demo.err"), 150s);
    const std::string output = ReadFile(dir.file("demo.out"));
    EXPECT_EQ(rc, 0) << output << ReadFile(dir.file("demo.err"));
    // Checked besides the exit status, so that a script ending early with 0 does not pass.
    EXPECT_NE(output.find("Every step was seen."), std::string::npos) << output;
}

} // namespace
