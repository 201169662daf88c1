// tarvo-netcheck on installations laid out for tarvo-refserver on 127.0.0.1: the
// line of each step and the exit status, for a sound installation and for each
// mistake that makes a required step fail.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using tarvo_test::ReadFile;
using tarvo_test::WriteFile;

class NetCheckEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()) << m_server.Log(); }
    void TearDown() override { EXPECT_EQ(m_server.Stop(), 0) << m_server.Log(); }

    // network_config for the server, with `extra` lines after it.
    std::string Config(const std::string& extra, int port = 0) const {
        return "t_srv_domain=127.0.0.1\nt_srv_port=" +
               std::to_string(port ? port : m_server.TcpPort()) +
               "\nverify_uuid=0\nserver_public_key=" + m_server.PublicKeyPath() + "\n" + extra;
    }

    // tarvo-netcheck on DIR; its exit code, `out` what it printed.
    int NetCheck(std::string& out, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {Bin("tarvo-netcheck"), "--app-dir", m_app};
        args.insert(args.end(), extra.begin(), extra.end());
        const int code = RunToEnd(args, m_root.file("check.out"), m_root.file("check.err"));
        out = ReadFile(m_root.file("check.out")) + ReadFile(m_root.file("check.err"));
        return code;
    }

    tarvo_test::TempDir m_root;
    std::string m_app = m_root.path() + "/install/client/app";
    CRefServerProcess m_server{m_root.path() + "/server"};
};

TEST_F(NetCheckEndToEndTest, ASoundInstallationPassesEveryStepAndItsTyposAreNamed) {
    ASSERT_TRUE(WriteFile(m_app + "/conf/network_config", Config("t_srv_prot=1\n")));
    std::string out;
    EXPECT_EQ(NetCheck(out), 0) << out;
    const std::string tcp = "127.0.0.1 port " + std::to_string(m_server.TcpPort());
    for (const std::string& line :
         {"OK   configuration: " + m_app + "/conf/network_config parsed: TCP 127.0.0.1 port " +
              std::to_string(m_server.TcpPort()),
          std::string("INFO configuration: network_config: unknown key \"t_srv_prot\", did you "
                      "mean \"t_srv_port\"?\n"),
          "OK   server key: " + m_server.PublicKeyPath() + " loads\n",
          "OK   tcp 127.0.0.1: resolves to 127.0.0.1; " + tcp + " accepts a connection\n",
          "OK   login: answered by 127.0.0.1:" + std::to_string(m_server.TcpPort()) +
              " (127.0.0.1) in "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_NE(::access((m_app + "/conf").c_str(), F_OK), -1);
    EXPECT_EQ(::access((m_app + "/info_cache.json").c_str(), F_OK), -1)
        << "nothing is written in the installation";
    EXPECT_EQ(::access((m_app + "/log").c_str(), F_OK), -1);
}

TEST_F(NetCheckEndToEndTest, EachFailedRequiredStepSaysWhyAndFailsTheCheck) {
    struct Case {
        const char* name;
        std::string config; // "" = no network_config
        std::vector<std::string> lines;
        std::vector<std::string> options;
    };
    const int closedPort = m_server.TcpPort() == 1 ? 2 : 1;
    const Case cases[] = {
        {"no configuration",
         "",
         {"FAIL configuration: " + m_app + "/conf/network_config: No such file or directory\n"},
         {}},
        {"key missing",
         Config("server_public_key=/nonexistent/key.pem\n"),
         {"FAIL server key: /nonexistent/key.pem: No such file or directory\n",
          "FAIL login: not tried: without the server key no login can be sealed\n"},
         {}},
        {"nothing listens",
         Config("", closedPort),
         {"FAIL tcp 127.0.0.1: resolves, but port " + std::to_string(closedPort) +
              " does not accept: 127.0.0.1: Connection refused\n",
          "FAIL login: not tried: no TCP domain accepts a connection\n"},
         {}},
        {"no TCP domain",
         "t_srv_port=80\n",
         {"FAIL tcp: no TCP server domain configured (t_srv_domain)\n"},
         {}},
        {"server silent",
         Config(""),
         {"OK   tcp 127.0.0.1", "FAIL login: not answered within 2 s\n"},
         {"--login-timeout", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((m_app + "/conf/network_config").c_str());
        if (!c.config.empty()) {
            ASSERT_TRUE(WriteFile(m_app + "/conf/network_config", c.config));
        }
        ASSERT_EQ(m_server.SetFault(std::string(c.name) == "server silent" ? "silent" : "none"), 0);
        std::string out;
        EXPECT_EQ(NetCheck(out, c.options), 1) << out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
    }
}

} // namespace
} // namespace tarvo_e2e
