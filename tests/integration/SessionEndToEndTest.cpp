// tarvo-host with the module against tarvo-refserver on 127.0.0.1: the login and
// the session key in both modes, traffic both ways, the login gate, and every
// fault mode of the server survived with the queued messages delivered after the
// reconnect.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/HostServerFixture.h"
#include "integration/ListenerRecords.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

class SessionEndToEndTest : public HostServerFixture {
  protected:
    void TearDown() override {
        if (m_hostStarted) {
            StopHost();
        }
        for (const stReceived& r : m_server->Received()) {
            EXPECT_EQ(r.error, "")
                << "the server found a fault in " << r.type << " on connection " << r.conn;
        }
        HostServerFixture::TearDown();
    }

    void StartBoth(const std::vector<std::string>& serverOptions, bool newMode = false) {
        CAgentHostProcess::stSettings settings;
        settings.bNewMode = newMode;
        StartServerAndHost(serverOptions, settings);
    }

    stReceived WaitType(const std::string& type, std::chrono::milliseconds timeout = 30s) {
        stReceived found;
        EXPECT_TRUE(m_server->WaitReceivedType(type, found, timeout))
            << "the server never received " << type << "\n--- host\n"
            << m_host->NetworkLog() << "--- server\n"
            << m_server->Log();
        return found;
    }

    // Pushes until the listener hears `data`: the listener may still be registering.
    bool PushHeard(const std::vector<std::string>& pushArgs, const std::string& heardPath,
                   const std::string& data, stHeard& heard) {
        return PushUntilHeard(*m_server, pushArgs,
                              [&] { return FindHeard(heardPath, data, heard); });
    }
};

class SessionModesTest : public SessionEndToEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionModesTest, LogsInAndExchangesMessagesUnderTheSessionKey) {
    const bool newMode = GetParam();
    std::vector<std::string> options = {"--keepalive-ms", "300"};
    if (newMode) {
        options.push_back("--new-mode");
    }
    StartBoth(options, newMode);

    const stReceived login = WaitType("T_MSG_LOGIN");
    EXPECT_EQ(login.frameType, newMode ? 14 : 12);
    EXPECT_EQ(login.payload.find("\"key_mode\":\"1\"") != std::string::npos, newMode)
        << login.payload;
    // Sealed under the session key (classic) or the client key (new mode): the
    // server records them decrypted, and any fault as an error (see TearDown).
    for (const char* type : {"T_MSG_OS_VERSION", "T_MSG_PULL_CONF", "T_MSG_PULL_FILE_CONF"}) {
        const stReceived got = WaitType(type);
        EXPECT_EQ(got.conn, login.conn) << type;
        EXPECT_GT(got.seq, login.seq) << type;
        EXPECT_FALSE(got.payload.empty()) << type;
    }
    EXPECT_EQ(WaitType("T_MSG_OS_VERSION").payload.find("{\"os_version\":"), 0u);

    SendReport("report-1");
    stReceived report;
    ASSERT_TRUE(Received("report-1", report, 15s));
    EXPECT_EQ(report.type, "T_MSG_E2E_REPORT");

    // The module answers the server's keep-alives, which carry a body.
    EXPECT_TRUE(WaitFor([&] { return !m_server->EventsOf("keepalive").empty(); }, 10s))
        << "the module never answered a keep-alive";

    // Pushes reach the local clients decrypted, also one of the largest frame size.
    CChildProcess listener;
    const std::string heardPath = m_root.file("listener.out");
    ASSERT_TRUE(listener.Start({Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(), "listen", "--name",
                                "e2e_listener", "--timeout", "60"},
                               heardPath, m_root.file("listener.err")));
    stHeard heard;
    ASSERT_TRUE(PushHeard({"--type", "T_MSG_E2E_PUSH", "--data", "{\"pushed\":1}"}, heardPath,
                          "{\"pushed\":1}", heard))
        << "the listener heard:\n"
        << ReadFile(heardPath) << "--- host\n"
        << m_host->NetworkLog();
    EXPECT_EQ(heard.sender, "protocol_ipc_client");
    EXPECT_EQ(heard.type, "T_MSG_E2E_PUSH");
    ASSERT_TRUE(
        PushHeard({"--type", "T_MSG_E2E_BIG", "--data", "{\"big\":1}", "--frame-size", "5242880"},
                  heardPath, "{\"big\":1}", heard))
        << "a 5242880-byte frame never got through\n"
        << m_host->NetworkLog();
    EXPECT_EQ(heard.type, "T_MSG_E2E_BIG");
    EXPECT_EQ(m_server->EventsOf("accept").size(), 1u) << "one connection throughout";
    listener.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, SessionModesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "NewMode" : "ClassicMode";
                         });

// Messages queued while the login response is held back wait for it: the server
// records any that arrive earlier as a breach of the login gate.
TEST_F(SessionEndToEndTest, QueuedMessagesWaitForTheLoginResponse) {
    StartBoth({"--login-delay-ms", "3000"});
    WaitType("T_MSG_LOGIN");
    SendReport("gated-1");
    stReceived report;
    ASSERT_TRUE(Received("gated-1", report, 20s));
    const auto logins = m_server->EventsOf("login");
    ASSERT_FALSE(logins.empty());
    EXPECT_GE(report.time, logins.front().time);
}

struct stFaultCase {
    const char* mode;
    bool stalls;         // the connection stays open until the fault ends
    const char* logLine; // what the module logs about the fault, "" for nothing fixed
};

void PrintTo(const stFaultCase& fault, std::ostream* os) {
    *os << fault.mode;
}

class FaultModeTest : public SessionEndToEndTest,
                      public ::testing::WithParamInterface<stFaultCase> {};

// The module survives the fault, reconnects as its rules say (a session that
// ended before the server said anything is passive: quick reconnects after 1, 2,
// 4 ... seconds), and delivers after the reconnect what was queued meanwhile.
TEST_P(FaultModeTest, SurvivesReconnectsAndDeliversWhatWasQueued) {
    const stFaultCase& fault = GetParam();
    StartBoth({"--fault", fault.mode});
    ASSERT_TRUE(WaitFor([&] { return !m_server->EventsOf("fault").empty(); }, 20s));
    SendReport(std::string("queued-") + fault.mode);

    if (fault.stalls) {
        // Connected but never answered: only the login goes out, no reconnect.
        WaitType("T_MSG_LOGIN");
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(m_server->EventsOf("accept").size(), 1u);
        for (const stReceived& r : m_server->Received()) {
            EXPECT_EQ(r.type, "T_MSG_LOGIN") << "sent inside the login gate";
        }
    } else {
        ASSERT_TRUE(WaitFor([&] { return m_server->EventsOf("accept").size() >= 3; }, 20s))
            << m_host->NetworkLog();
        const auto accepts = m_server->EventsOf("accept");
        const int64_t first = accepts[1].time - accepts[0].time;
        const int64_t second = accepts[2].time - accepts[1].time;
        EXPECT_GE(first, 500);
        EXPECT_LE(first, 2500);
        EXPECT_GE(second, 1500);
        EXPECT_LE(second, 4000);
    }
    EXPECT_TRUE(m_host->Running());
    const int64_t faulted = static_cast<int64_t>(m_server->EventsOf("accept").size());
    stReceived report;
    EXPECT_FALSE(Received(std::string("queued-") + fault.mode, report));

    ASSERT_EQ(m_server->SetFault("none"), 0) << m_server->Log();
    ASSERT_TRUE(Received(std::string("queued-") + fault.mode, report, 30s))
        << "the queued message never arrived\n--- host\n"
        << m_host->NetworkLog();
    EXPECT_GT(report.conn, faulted) << "delivered on a connection after the fault";
    if (fault.stalls) {
        // The server's close is noticed on the next loop, and the loss is passive.
        const auto closes = m_server->EventsOf("close");
        const auto accepts = m_server->EventsOf("accept");
        ASSERT_FALSE(closes.empty());
        ASSERT_GE(accepts.size(), 2u);
        EXPECT_LE(accepts[1].time - closes.front().time, 3000);
    }
    if (*fault.logLine != '\0') {
        EXPECT_NE(m_host->NetworkLog().find(fault.logLine), std::string::npos)
            << "expected in the module's log: " << fault.logLine;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFault, FaultModeTest,
    ::testing::Values(stFaultCase{"close-on-accept", false, ""},
                      stFaultCase{"oversize-frame", false,
                                  "m_tcpsocket.abort() , m_tlv.length fail : 5242881"},
                      stFaultCase{"garbage", false, "DecryptWithAes Protocol Fail"},
                      stFaultCase{"half-frame", true, ""}, stFaultCase{"silent", true, ""}),
    [](const ::testing::TestParamInfo<stFaultCase>& info) {
        std::string name;
        for (const char* c = info.param.mode; *c != '\0'; ++c) {
            if (*c != '-') {
                name += *c;
            }
        }
        return name;
    });

} // namespace
} // namespace tarvo_e2e
