// tarvo-host with the module against tarvo-refserver --tls on 127.0.0.1: the
// session inside verified TLS (a server restart, login, relay both ways, a push)
// and each refusal named in the status record.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/HostServerFixture.h"
#include "integration/ListenerRecords.h"
#include "integration/RefServerProcess.h"
#include "integration/TlsTerminator.h"
#include "support/TestHttpServer.h"
#include "support/TestTlsServer.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// A login answer held back longer than any test runs.
const char kHeldLoginMs[] = "600000";

int Logins(const CRefServerProcess& server) {
    int logins = 0;
    for (const stReceived& r : server.Received()) {
        logins += r.type == "T_MSG_LOGIN" ? 1 : 0;
    }
    return logins;
}

// Restarts the server on its port while the host is stopped (SIGSTOP), so the
// host sees its session end only once the new server listens. A session that
// the server never answered counts as passively lost, and the reconnect rules'
// quick step reconnects at the next second (after a session with answers they
// wait 60 to 119 s); the freeze makes sure that first attempt finds the server.
void RestartWhileHostFrozen(CAgentHostProcess& host, CRefServerProcess& server,
                            std::vector<std::string> options) {
    const pid_t pid = host.Pid();
    ASSERT_GT(pid, 0);
    options.insert(options.end(), {"--tcp-port", std::to_string(server.TcpPort())});
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{pid};
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    EXPECT_EQ(server.Stop(), 0);
    ASSERT_TRUE(server.Start(options)) << server.Log();
}

class TlsEndToEndTest : public HostServerFixture {
  protected:
    // tarvo-host against 127.0.0.1:port, which is the server's or stands in front
    // of it, with `config` added to its network configuration.
    void StartHostOn(int port, const std::string& config) {
        CAgentHostProcess::stSettings settings;
        settings.nServerPort = port;
        settings.strExtraConfig = config;
        StartHost(settings);
    }

    // The server's root as the agent's roots file, unless the test names its own.
    void StartBoth(const std::vector<std::string>& serverOptions, const std::string& tlsConfig) {
        ASSERT_TRUE(m_server->Start(serverOptions)) << m_server->Log();
        StartHostOn(m_server->TcpPort(), tlsConfig);
    }

    std::string ServerRoots() const { return "t_srv_tls_ca=" + m_server->Dir() + "/root.crt\n"; }

    // `tarvo-ipc status` as printed.
    std::string Status() {
        const std::string out = m_root.file("status.out");
        RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(), "status"}, out,
                 m_root.file("status.err"));
        return ReadFile(out);
    }

    // The status comes to hold `text` (a refusal's cause, say); `moreLog` is
    // printed with the host's log when it does not.
    void ExpectStatusSays(const std::string& text, const std::string& moreLog = "") {
        EXPECT_TRUE(WaitFor([&] { return Status().find(text) != std::string::npos; }, 30s))
            << Status() << "--- host\n"
            << m_host->NetworkLog() << moreLog;
    }

    // A push of `data` from the server reaches a local client listening through the host.
    void ExpectPushHeard(const std::string& data) {
        CChildProcess listener;
        const std::string heardPath = m_root.file("listener.out");
        ASSERT_TRUE(listener.Start({Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(), "listen",
                                    "--name", "e2e_listener", "--timeout", "60"},
                                   heardPath, m_root.file("listener.err")));
        stHeard heard;
        EXPECT_TRUE(PushUntilHeard(*m_server, {"--type", "T_MSG_E2E_PUSH", "--data", data},
                                   [&] { return FindHeard(heardPath, data, heard); }))
            << ReadFile(heardPath) << "--- host\n"
            << m_host->NetworkLog();
        listener.Stop();
    }
};

TEST_F(TlsEndToEndTest, SessionRunsInsideTlsAndSurvivesAServerRestart) {
    ASSERT_NO_FATAL_FAILURE(
        StartBoth({"--tls", "--login-delay-ms", kHeldLoginMs}, "t_srv_tls=1\n" + ServerRoots()));
    stReceived login;
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_LOGIN", login, 30s))
        << m_host->NetworkLog() << "--- server\n"
        << m_server->Log();
    EXPECT_FALSE(m_server->EventsOf("tls").empty()) << "the server saw a TLS handshake";
    ASSERT_NO_FATAL_FAILURE(
        RestartWhileHostFrozen(*m_host, *m_server, {"--tls", "--keepalive-ms", "300"}));
    EXPECT_TRUE(WaitFor([&] { return Logins(*m_server) >= 2; }, 30s))
        << "no second login over TLS after the restart\n"
        << m_host->NetworkLog();

    SendReport("tls-1");
    EXPECT_TRUE(WaitReport("tls-1")) << m_host->NetworkLog();
    EXPECT_TRUE(WaitFor([&] { return !m_server->EventsOf("keepalive").empty(); }, 10s))
        << "the module never answered a keep-alive";

    ASSERT_NO_FATAL_FAILURE(ExpectPushHeard("{\"tls\":1}"));
    EXPECT_NE(Status().find("state: logged in"), std::string::npos) << Status();
}

// Each refusal ends in the status record's last error, the connect failing.
TEST_F(TlsEndToEndTest, RefusalsNameTheirCauseInTheStatus) {
    const tarvo_test::TestCertificates otherRoot = tarvo_test::TestCertificates::Generate();
    ASSERT_TRUE(otherRoot.writeCaFile(m_root.file("other.crt")));
    struct Case {
        const char* what;
        std::vector<std::string> serverOptions;
        std::string config; // after the roots line of the server's
        const char* cause;
    };
    const Case cases[] = {
        {"plain server", {}, "t_srv_tls=1\n", "not TLS: "},
        {"wrong name",
         {"--tls"},
         "t_srv_tls=1\nt_srv_tls_name=mgmt.example.com\n",
         "name mismatch: "},
        {"another root",
         {"--tls"},
         "t_srv_tls=1\nt_srv_tls_ca=" + m_root.file("other.crt") + "\n",
         "not trusted: "},
        {"TLS server, TLS off", {"--tls"}, "", "(or the server expects TLS: t_srv_tls)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(StartBoth(c.serverOptions, ServerRoots() + c.config));
        ExpectStatusSays(c.cause);
        StopHost();
        EXPECT_EQ(m_server->Stop(), 0);
    }
}

// tarvo-netcheck's TLS step: the peer's certificate and protocol when it passes,
// the cause when it fails, and a server that expects TLS told from one that
// refuses the login.
TEST_F(TlsEndToEndTest, NetCheckShowsTheTlsPeerOrWhyItIsRefused) {
    ASSERT_TRUE(m_server->Start({"--tls"})) << m_server->Log();
    const std::string app = m_root.path() + "/check/client/app";
    std::string metaHosts;
    for (const char* cloud : {"huawei", "aws", "azure", "tencent", "volcengine", "google"}) {
        metaHosts += std::string("meta_host_") + cloud + "=127.0.0.1:1\n";
    }
    const std::string base =
        "t_srv_domain=127.0.0.1\nt_srv_port=" + std::to_string(m_server->TcpPort()) +
        "\nserver_public_key=" + m_server->PublicKeyPath() + "\n" + metaHosts + ServerRoots();
    struct Case {
        const char* what;
        std::string config;
        int exitCode;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"verified",
         "t_srv_tls=1\n",
         0,
         {"OK   tls 127.0.0.1: TLSv1.3 (", "subject CN=localhost", "issuer ", "expires ",
          "verified for 127.0.0.1 against " + m_server->Dir() + "/root.crt\n", "OK   login: "}},
        {"wrong name",
         "t_srv_tls=1\nt_srv_tls_name=mgmt.example.com\n",
         1,
         {"FAIL tls 127.0.0.1: name mismatch: the server's certificate (",
          ") is not issued for mgmt.example.com"}},
        {"TLS off",
         "",
         1,
         {"INFO tls 127.0.0.1: t_srv_tls is off, but the server answers TLS: TLSv1.3",
          "FAIL login: not answered within 2 s: closed after the login: the server expects TLS; "
          "set t_srv_tls=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config", base + c.config));
        const std::string out = m_root.file("check.out");
        EXPECT_EQ(RunToEnd({Bin("tarvo-netcheck"), "--app-dir", app, "--login-timeout", "2"}, out,
                           m_root.file("check.err")),
                  c.exitCode)
            << ReadFile(out);
        for (const std::string& line : c.lines) {
            EXPECT_NE(ReadFile(out).find(line), std::string::npos) << line << "\n" << ReadFile(out);
        }
    }
}

// A man in the middle on the server's address with a certificate of another
// root: the module refuses it, and it never gets a byte of the session.
TEST_F(TlsEndToEndTest, AManInTheMiddleWithAnotherCertificateIsRefused) {
    ASSERT_TRUE(m_server->Start({"--tls"})) << m_server->Log();
    const tarvo_test::TestCertificates other = tarvo_test::TestCertificates::Generate();
    ASSERT_TRUE(other.valid());
    std::atomic<int> sessions{0};
    tarvo_test::TestTlsServer middle(&other, [&](tarvo_test::TestTlsPeer&) { ++sessions; });
    ASSERT_NE(middle.port(), 0);
    ASSERT_NO_FATAL_FAILURE(StartHostOn(middle.port(), "t_srv_tls=1\n" + ServerRoots()));
    SendReport("never-in-clear");
    ExpectStatusSays("not trusted: ");
    EXPECT_TRUE(WaitFor([&] { return middle.failedHandshakes() >= 1; }, 10s));
    EXPECT_EQ(sessions.load(), 0) << "a handshake completed with the man in the middle";
    EXPECT_NE(m_host->NetworkLog().find("not trusted: the server's certificate (CN=127.0.0.1"),
              std::string::npos)
        << m_host->NetworkLog();
}

using Kind = CTlsTerminator::Kind;

// The session through a TLS terminator in front of a plain tarvo-refserver.
class TlsTerminatorTest : public TlsEndToEndTest, public ::testing::WithParamInterface<Kind> {
  protected:
    void SetUp() override {
        if (!CTlsTerminator::Installed(GetParam())) {
            GTEST_SKIP() << CTlsTerminator::Name(GetParam()) << " is not installed (scripts/setup)";
        }
        ASSERT_TRUE(certs.valid());
        ASSERT_TRUE(certs.writeCaFile(m_root.file("terminator-root.crt")));
        ASSERT_TRUE(m_server->Start({"--keepalive-ms", "300"})) << m_server->Log();
        StartTerminator(certs);
    }
    void TearDown() override {
        if (m_terminator) {
            m_terminator->Stop();
        }
        TlsEndToEndTest::TearDown();
    }

    void StartTerminator(const tarvo_test::TestCertificates& with) {
        if (m_terminator) {
            m_terminator->Stop();
        }
        m_terminator = std::make_unique<CTlsTerminator>(
            GetParam(), m_root.path() + "/terminator" + std::to_string(++m_terminators));
        ASSERT_TRUE(m_terminator->Start(with, m_server->TcpPort())) << m_terminator->Log();
    }

    // The host connects to the terminator and trusts the terminator's root.
    void StartHost(const std::string& tlsConfig) {
        StartHostOn(m_terminator->Port(),
                    "t_srv_tls_ca=" + m_root.file("terminator-root.crt") + "\n" + tlsConfig);
    }

    tarvo_test::TestCertificates certs = tarvo_test::TestCertificates::Generate();
    std::unique_ptr<CTlsTerminator> m_terminator;
    int m_terminators = 0;
};

TEST_P(TlsTerminatorTest, SessionRunsThroughTheTerminatorAndSurvivesAServerRestart) {
    // Started again holding the login answer back, so that the restart below
    // ends a session it never answered; the terminator closes the client side.
    EXPECT_EQ(m_server->Stop(), 0);
    ASSERT_TRUE(m_server->Start(
        {"--login-delay-ms", kHeldLoginMs, "--tcp-port", std::to_string(m_server->TcpPort())}))
        << m_server->Log();
    ASSERT_NO_FATAL_FAILURE(StartHost("t_srv_tls=1\n"));
    stReceived login;
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_LOGIN", login, 30s))
        << m_host->NetworkLog() << m_terminator->Log();
    ASSERT_NO_FATAL_FAILURE(RestartWhileHostFrozen(*m_host, *m_server, {"--keepalive-ms", "300"}));
    EXPECT_TRUE(WaitFor([&] { return Logins(*m_server) >= 2; }, 30s))
        << "no second login through the terminator after the restart\n"
        << m_host->NetworkLog() << m_terminator->Log();
    SendReport("through-1");
    EXPECT_TRUE(WaitReport("through-1")) << m_host->NetworkLog();

    ASSERT_NO_FATAL_FAILURE(ExpectPushHeard("{\"via\":1}"));
}

TEST_P(TlsTerminatorTest, RefusalsThroughTheTerminatorNameTheirCause) {
    const tarvo_test::TestCertificates otherRoot = tarvo_test::TestCertificates::Generate();
    ASSERT_TRUE(otherRoot.writeCaFile(m_root.file("other.crt")));
    struct Case {
        const char* what;
        bool expiredTerminator;
        std::string config; // after the terminator's roots
        const char* cause;
    };
    const Case cases[] = {
        {"another root", false, "t_srv_tls=1\nt_srv_tls_ca=" + m_root.file("other.crt") + "\n",
         "not trusted: "},
        {"wrong name", false, "t_srv_tls=1\nt_srv_tls_name=mgmt.example.com\n", "name mismatch: "},
        {"TLS off", false, "", "(or the server expects TLS: t_srv_tls)"},
        {"expired certificate", true, "t_srv_tls=1\n", "expired: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expiredTerminator) {
            const tarvo_test::TestCertificates expired =
                tarvo_test::TestCertificates::Generate(-60);
            ASSERT_TRUE(expired.writeCaFile(m_root.file("terminator-root.crt")));
            StartTerminator(expired);
        }
        ASSERT_NO_FATAL_FAILURE(StartHost(c.config));
        ExpectStatusSays(c.cause, m_terminator->Log());
        StopHost();
    }
    EXPECT_TRUE(m_server->Received().empty()) << "no login ever got through";
}

INSTANTIATE_TEST_SUITE_P(BothTerminators, TlsTerminatorTest,
                         ::testing::Values(Kind::Stunnel, Kind::Haproxy),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(CTlsTerminator::Name(info.param));
                         });

} // namespace
} // namespace tarvo_e2e
