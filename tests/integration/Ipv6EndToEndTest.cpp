// tarvo-host against tarvo-refserver on ::1: the session, the uuid request and
// the region domains all over IPv6 literals, with the identity address kept IPv4.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;

class Ipv6EndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_nHttpPort = tarvo_test::FreeLoopbackPort(AF_INET6);
        if (m_nHttpPort == 0) {
            GTEST_SKIP() << "::1 is not available on this machine";
        }
    }
    void TearDown() override {
        if (m_host->Running()) {
            EXPECT_EQ(m_host->Stop(), 0) << m_host->Log();
        }
        if (m_server->Running()) {
            EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
        }
    }
    std::string Diagnostics() const {
        return "--- host\n" + m_host->NetworkLog() + "--- http\n" +
               ReadFile(m_server->Dir() + "/http.jsonl") + "--- server\n" + m_server->Log();
    }

    tarvo_test::TempDir m_root;
    std::unique_ptr<CRefServerProcess> m_server =
        std::make_unique<CRefServerProcess>(m_root.path() + "/server");
    std::unique_ptr<CAgentHostProcess> m_host = std::make_unique<CAgentHostProcess>(m_root.path());
    int m_nHttpPort = 0;
};

// Plain HTTP as the identity request's default, and verified https (the server's
// certificate names ::1 among its addresses).
class Ipv6IdentityScheme : public Ipv6EndToEndTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Schemes, Ipv6IdentityScheme, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "https" : "http";
                         });

TEST_P(Ipv6IdentityScheme, TheSessionAndTheUuidRequestRunOverIpv6Literals) {
    // The region's domains are IPv6 literals, the server's a bare one: the session
    // starts on them instead of the configured name, whose address is not served.
    const bool https = GetParam();
    const std::string http = "[::1]:" + std::to_string(m_nHttpPort);
    ASSERT_TRUE(
        m_server->Start({"--listen", "::1", "--http-port", std::to_string(m_nHttpPort),
                         "--region-update-domains", http, "--region-server-domains", "::1"}))
        << m_server->Log();
    CAgentHostProcess::stSettings settings;
    settings.nServerPort = m_server->TcpPort();
    settings.strServerPublicKey = m_server->PublicKeyPath();
    settings.bVerifyUuid = true;
    settings.strExtraConfig = "t_srv_domain=localhost\nh_srv_domain=" + http +
                              "\nupdate_host=" + http + "\nmeta_server_addr=" + http + "\n";
    if (https) {
        settings.strExtraConfig += "identity_https=1\n";
        ASSERT_TRUE(tarvo_test::WriteFile(m_host->AppDir() + "/conf/root.crt",
                                          ReadFile(m_server->Dir() + "/root.crt")));
    }
    ASSERT_TRUE(m_host->Start(settings)) << m_host->Log();

    stReceived login;
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_LOGIN", login, 30s)) << Diagnostics();
    EXPECT_FALSE(login.uuid.empty()) << "the uuid came over IPv6\n" << Diagnostics();
    const std::string requests = ReadFile(m_server->Dir() + "/http.jsonl");
    EXPECT_NE(requests.find(https ? "\"scheme\":\"https\"" : "\"scheme\":\"http\""),
              std::string::npos)
        << requests;
    EXPECT_NE(m_host->NetworkLog().find("Connect Success : ::1"), std::string::npos)
        << "the session runs on the region's IPv6 server domain\n"
        << Diagnostics();
    EXPECT_NE(ReadFile(m_server->Dir() + "/received.jsonl").find("\"peer\":\"[::1]:"),
              std::string::npos);
    ASSERT_EQ(m_host->IpcSend("e2e_reporter", "T_MSG_E2E_REPORT",
                              "{\"type\":\"T_MSG_E2E_REPORT\",\"mark\":\"v6\"}"),
              0);
    stReceived report;
    EXPECT_TRUE(m_server->WaitReceivedType("T_MSG_E2E_REPORT", report, 30s)) << Diagnostics();

    // The machine has IPv4 addresses, so the identity stays one of them.
    const std::string log = m_host->NetworkLog();
    const std::string mark = "GetLocalSockIp : ";
    const std::size_t at = log.rfind(mark);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string identity =
        log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
    EXPECT_EQ(identity.find(':'), std::string::npos) << identity;
    EXPECT_FALSE(identity.empty());
}

} // namespace
} // namespace tarvo_e2e
