// tarvo-netcheck on installations laid out for tarvo-refserver on 127.0.0.1 (its
// TCP and its HTTP side): the line of each step and the exit status, for a sound
// installation and for each mistake that makes a required step fail.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/LoopbackListener.h"
#include "support/TestHttpServer.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using tarvo_test::ReadFile;
using tarvo_test::WriteFile;

// A TCP port on 127.0.0.1 that closes each connection once it has read what
// the agent sent first (its login), as a server does with a login it refuses.
class CloseAfterTheLogin {
  public:
    CloseAfterTheLogin() {
        if (m_listener.valid()) {
            m_thread = std::thread([this] { Serve(); });
        }
    }
    ~CloseAfterTheLogin() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int port() const { return m_listener.port(); }

  private:
    void Serve() {
        while (!m_stop) {
            const olm::CUniqueFd agent = m_listener.Accept(std::chrono::milliseconds(50));
            if (!agent.valid()) {
                continue;
            }
            pollfd reading{agent.get(), POLLIN, 0};
            char bytes[4096];
            if (::poll(&reading, 1, 2000) == 1) {
                (void)::read(agent.get(), bytes, sizeof(bytes));
            }
        }
    }

    const tarvo_test::LoopbackListener m_listener{8};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class NetCheckEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 leaves the choice of the HTTP port to the system, so runs side by side do not
        // collide. The real number is then read from ports.json.
        ASSERT_TRUE(m_server.Start({"--http-port", "0", "--cloud", "zvm"})) << m_server.Log();
        rapidjson::Document ports;
        ports.Parse(ReadFile(m_root.path() + "/server/ports.json").c_str());
        ASSERT_TRUE(ports.IsObject() && ports.HasMember("http_port") && ports["http_port"].IsInt());
        m_http = "127.0.0.1:" + std::to_string(ports["http_port"].GetInt());
    }
    void TearDown() override { EXPECT_EQ(m_server.Stop(), 0) << m_server.Log(); }

    // network_config for the server, with `extra` lines after it. Every cloud's
    // metadata host is a closed local port, so a machine that looks like a
    // cloud's never asks a real service.
    std::string Config(const std::string& extra, int port = 0) const {
        std::string metaHosts;
        for (const char* cloud : {"huawei", "aws", "azure", "tencent", "volcengine", "google"}) {
            metaHosts += std::string("meta_host_") + cloud + "=127.0.0.1:1\n";
        }
        // `extra` must stay last, since the last line for a key wins.
        // IdentityConfig("verify_uuid=0\n") writes verify_uuid as 0, then 1, then 0 again, and the
        // check runs with 0. A `port` of 0 selects the server's own TCP port.
        return "t_srv_domain=127.0.0.1\nt_srv_port=" +
               std::to_string(port ? port : m_server.TcpPort()) +
               "\nverify_uuid=0\nserver_public_key=" + m_server.PublicKeyPath() + "\n" + metaHosts +
               extra;
    }

    // tarvo-netcheck on DIR; its exit code, `out` what it printed. Its private
    // copy of the configuration (ud and ui_ud among it) goes under TMP and must be
    // gone when it ends, whatever the outcome.
    int NetCheck(std::string& out, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {Bin("tarvo-netcheck"), "--app-dir", m_app};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(WriteFile(m_tmp + "/.keep", ""));
        const int code = RunToEnd(args, m_root.file("check.out"), m_root.file("check.err"),
                                  std::chrono::seconds(60), {"TMPDIR=" + m_tmp});
        out = ReadFile(m_root.file("check.out")) + ReadFile(m_root.file("check.err"));
        EXPECT_EQ(TmpEntries(), std::vector<std::string>{".keep"}) << "the private copy stays\n"
                                                                   << out;
        return code;
    }
    std::vector<std::string> TmpEntries() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(m_tmp.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
        }
        return names;
    }

    // network_config with the identity steps required: the server's HTTP side
    // over verified https, its root certificate installed, its maker's metadata.
    std::string IdentityConfig(const std::string& extra) {
        // EXPECT is used because an ASSERT cannot return from a function that has a value. Each
        // call installs the server's certificate again, so a test that wants another one must
        // replace it after this call.
        EXPECT_TRUE(
            WriteFile(m_app + "/conf/root.crt", ReadFile(m_root.path() + "/server/root.crt")));
        return Config("verify_uuid=1\nidentity_https=1\nh_srv_domain=" + m_http +
                      "\nmeta_server_addr=" + m_http + "\n" + extra);
    }

    tarvo_test::TempDir m_root;
    std::string m_http; // the server's HTTP side, 127.0.0.1:H
    std::string m_app = m_root.path() + "/install/client/app";
    std::string m_tmp = m_root.path() + "/tmp";
    CRefServerProcess m_server{m_root.path() + "/server"};
};

TEST_F(NetCheckEndToEndTest, ASoundInstallationPassesEveryStepAndItsTyposAreNamed) {
    // The misspelt key is deliberate. It must be reported with a suggestion, yet as INFO, so the
    // exit code stays 0.
    ASSERT_TRUE(WriteFile(m_app + "/conf/network_config", IdentityConfig("t_srv_prot=1\n")));
    std::string out;
    EXPECT_EQ(NetCheck(out), 0) << out;
    const std::string tcp = "127.0.0.1 port " + std::to_string(m_server.TcpPort());
    // The entries are searched as substrings. Those whose real line goes on with a changing value,
    // such as the login time or the expiry date, stop just before it and have no newline.
    for (const std::string& line :
         {"OK   configuration: " + m_app + "/conf/network_config parsed: TCP 127.0.0.1 port " +
              std::to_string(m_server.TcpPort()),
          std::string("INFO configuration: network_config: unknown key \"t_srv_prot\", did you "
                      "mean \"t_srv_port\"?\n"),
          "OK   server key: " + m_server.PublicKeyPath() + " loads\n",
          "OK   tcp 127.0.0.1: resolves to 127.0.0.1; " + tcp + " accepts a connection\n",
          "OK   login: answered by 127.0.0.1:" + std::to_string(m_server.TcpPort()) +
              " (127.0.0.1) in ",
          "OK   http " + m_http + ": https /uuidRequest answers (400)\n",
          "OK   certificate: " + m_app + "/conf/root.crt: valid until ",
          "INFO metadata: maker's metadata service http://" + m_http +
              "/latest/meta-data/serial-number answers\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // The conf directory must be found, which shows that the path is right; otherwise the two
    // absence checks after it would pass for a wrong directory as well.
    EXPECT_NE(::access((m_app + "/conf").c_str(), F_OK), -1);
    EXPECT_EQ(::access((m_app + "/info_cache.json").c_str(), F_OK), -1)
        << "nothing is written in the installation";
    EXPECT_EQ(::access((m_app + "/log").c_str(), F_OK), -1);
    // The server's own request log shows that the checker really sent an https POST, which its
    // printed OK line alone would not prove.
    const std::string requests = ReadFile(m_root.path() + "/server/http.jsonl");
    EXPECT_NE(requests.find(R"("scheme":"https","method":"POST","target":"/uuidRequest")"),
              std::string::npos)
        << requests;
}

// With verify_uuid on, no HTTP domain answering or a certificate that is missing,
// not PEM, expired or not the server's fails the check; with it off the same
// findings are told as INFO and the check passes.
TEST_F(NetCheckEndToEndTest, TheIdentityStepsAreRequiredOnlyWithVerifyUuid) {
    // The argument -60 yields a certificate that is already out of date, while the default yields
    // a valid one from an authority the server does not use.
    const tarvo_test::TestCertificates expired = tarvo_test::TestCertificates::Generate(-60);
    const tarvo_test::TestCertificates foreign = tarvo_test::TestCertificates::Generate();
    ASSERT_TRUE(expired.valid() && foreign.valid());
    // Port 1 serves as a port where nothing listens; 2 is taken should the server itself have been
    // given 1.
    const int closedPort = m_server.TcpPort() == 1 ? 2 : 1;
    const std::string root = m_app + "/conf/root.crt";
    struct Case {
        const char* name;
        std::string extra;       // network_config lines after the identity ones
        const char* certificate; // "" = the server's root, "none", "text", "expired", "foreign"
        std::vector<std::string> lines;
    };
    // An expired certificate fails twice, in its own step and in the https request that relies on
    // it. A foreign one is sound in itself, so its step says OK and only the request shows that it
    // does not match the server. An empty h_srv_domain overrides the address that IdentityConfig
    // set before it.
    const Case cases[] = {
        {"no HTTP domain answers",
         "h_srv_domain=127.0.0.1:" + std::to_string(closedPort) + "\n",
         "",
         {"FAIL http 127.0.0.1:" + std::to_string(closedPort) +
              ": https /uuidRequest does not answer: the connection was refused (curl error 7)\n",
          "OK   certificate: "}},
        {"no HTTP domain", "h_srv_domain=\n", "", {"FAIL http: no HTTP server domain configured"}},
        {"certificate missing",
         "",
         "none",
         {"FAIL certificate: " + root + ": No such file or directory\n"}},
        {"certificate not PEM",
         "",
         "text",
         {"FAIL certificate: " + root + ": not an X.509 certificate in PEM\n"}},
        {"certificate expired",
         "",
         "expired",
         {"FAIL certificate: " + root + ": expired at ",
          "FAIL http " + m_http +
              ": https /uuidRequest does not answer: the server's certificate "
              "is not trusted"}},
        {"certificate of another authority",
         "",
         "foreign",
         {"OK   certificate: ", "FAIL http " + m_http +
                                    ": https /uuidRequest does not answer: the server's "
                                    "certificate is not trusted (checked against conf/root.crt) "
                                    "(curl error 60)\n"}},
    };
    for (bool verify : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", verify_uuid=1" : ", verify_uuid=0"));
            // This comes before the certificate is changed below, because IdentityConfig puts the
            // sound root.crt back. It also undoes what the previous case left behind.
            ASSERT_TRUE(WriteFile(m_app + "/conf/network_config",
                                  IdentityConfig(c.extra + (verify ? "" : "verify_uuid=0\n"))));
            const std::string which = c.certificate;
            if (which == "none") {
                ::unlink(root.c_str());
            } else if (which == "text") {
                ASSERT_TRUE(WriteFile(root, "not a certificate\n"));
            } else if (which == "expired" || which == "foreign") {
                ASSERT_TRUE((which == "expired" ? expired : foreign).writeCaFile(root));
            }
            std::string out;
            // The same mistakes give 1 when identity is required and 0 when it is not.
            EXPECT_EQ(NetCheck(out, {"--http-timeout", "2"}), verify ? 1 : 0) << out;
            // The login goes over TCP and has to succeed in each case, so the exit code reflects
            // the identity steps alone.
            EXPECT_NE(out.find("OK   login: "), std::string::npos) << out;
            // The line is copied, not referenced, because it may be rewritten for the run with
            // verify_uuid off.
            for (std::string line : c.lines) {
                if (!verify && line.rfind("FAIL", 0) == 0) {
                    // Both words have four letters, so "FAIL certificate: x" becomes "INFO
                    // certificate: x" with the rest untouched. Expected OK lines stay as they are.
                    line = "INFO" + line.substr(4);
                }
                EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
            }
        }
    }
}

// The exit status over plain HTTP with verify_uuid on: one answering TCP and one
// answering HTTP domain among dead ones are enough; a certificate not valid yet
// fails the check only when the identity steps are required.
TEST_F(NetCheckEndToEndTest, TheExitNeedsOneAnsweringDomainOfEachKindAndAValidCertificate) {
    const tarvo_test::TestCertificates early =
        tarvo_test::TestCertificates::Generate(7 * 24 * 3600, 24 * 3600);
    ASSERT_TRUE(early.valid());
    const int closedPort = m_server.TcpPort() == 1 ? 2 : 1;
    const std::string dead = "127.0.0.1:" + std::to_string(closedPort);
    const std::string root = m_app + "/conf/root.crt";
    const std::string tcp = std::to_string(m_server.TcpPort());
    // ud and ui_ud of the installation are copied for the check, never left behind.
    ASSERT_TRUE(WriteFile(m_root.path() + "/install/globalcfg/ud", "custom-1"));
    ASSERT_TRUE(WriteFile(m_root.path() + "/install/globalcfg/ui_ud", "uuid-1"));
    struct Case {
        const char* name;
        bool verify;
        std::string tcpDomains;
        std::string httpDomains;
        bool notYetValid;
        int exit;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one of each answers",
         true,
         "127.0.0.1|127.0.0.2",
         m_http + "|" + dead,
         false,
         0,
         {"OK   tcp 127.0.0.1: ", "FAIL tcp 127.0.0.2: resolves, but port " + tcp,
          "OK   http " + m_http + ": http /uuidRequest answers (",
          "FAIL http " + dead + ": http /uuidRequest does not answer: ", "OK   certificate: "}},
        {"no HTTP domain answers",
         true,
         "127.0.0.1",
         dead + "|" + dead,
         false,
         1,
         {"FAIL http " + dead + ": http /uuidRequest does not answer: "}},
        {"no TCP domain answers",
         true,
         "127.0.0.2|127.0.0.3",
         m_http,
         false,
         1,
         {"FAIL tcp 127.0.0.3: resolves, but port " + tcp}},
        {"certificate not valid yet",
         true,
         "127.0.0.1",
         m_http,
         true,
         1,
         {"OK   http " + m_http, "FAIL certificate: " + root + ": not valid before "}},
        {"certificate not valid yet, not required",
         false,
         "127.0.0.1",
         m_http,
         true,
         0,
         {"INFO certificate: " + root + ": not valid before "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(m_app + "/conf/network_config",
                              IdentityConfig("identity_https=0\nt_srv_domain=" + c.tcpDomains +
                                             "\nh_srv_domain=" + c.httpDomains +
                                             (c.verify ? "\n" : "\nverify_uuid=0\n"))));
        if (c.notYetValid) {
            ASSERT_TRUE(early.writeCaFile(root));
        }
        std::string out;
        EXPECT_EQ(NetCheck(out, {"--http-timeout", "2", "--login-timeout", "5"}), c.exit) << out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
    }
}

// An HTTP domain that takes the request and never answers is a failure once
// the time limit is over, and the check ends.
TEST_F(NetCheckEndToEndTest, AnHttpDomainThatNeverAnswersFailsWithinItsTimeLimit) {
    ASSERT_TRUE(WriteFile(m_app + "/conf/network_config", IdentityConfig("")));
    // The fault is set in the running server by a second tarvo-refserver process that names the
    // same directory. The path limits it to the uuid request, so other HTTP paths still answer.
    ASSERT_EQ(RunToEnd({Bin("tarvo-refserver"), "fault", "--dir", m_root.path() + "/server",
                        "--http-mode", "timeout", "--path", "/uuidRequest"},
                       m_root.file("fault.out"), m_root.file("fault.err")),
              0)
        << ReadFile(m_root.file("fault.err"));
    std::string out;
    // One second is enough here, since the server will not answer however long the check waits.
    EXPECT_EQ(NetCheck(out, {"--http-timeout", "1"}), 1) << out;
    EXPECT_NE(out.find("FAIL http " + m_http +
                       ": https /uuidRequest does not answer: no answer within the time limit "
                       "(curl error 28)\n"),
              std::string::npos)
        << out;
}

TEST_F(NetCheckEndToEndTest, EachFailedRequiredStepSaysWhyAndFailsTheCheck) {
    struct Case {
        const char* name;
        std::string config; // "" = no network_config
        std::vector<std::string> lines;
        std::vector<std::string> options;
    };
    const int closedPort = m_server.TcpPort() == 1 ? 2 : 1;
    const int httpPort = std::stoi(m_http.substr(m_http.rfind(':') + 1));
    const std::string otherKey = m_root.file("other_public.pem");
    ASSERT_TRUE(tarvo_test::TestRsaKey(2048).WritePublicKeyPem(otherKey));
    CloseAfterTheLogin closing;
    ASSERT_NE(closing.port(), 0);
    const std::string checkKey = "check conf/server_public.pem (it must be this server's public "
                                 "key) and new_mode (it must match the server's)";
    const std::string checkPort =
        "check the port (t_srv_port: the server's TCP port, not its HTTP port)";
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
        // A login without its answer says what came back and what to check.
        {"server silent",
         Config(""),
         {"OK   tcp 127.0.0.1", "FAIL login: not answered within 2 s: nothing at all came back "
                                "after the login (a server may stay silent on a login it cannot "
                                "open); " +
                                    checkKey + ", and " + checkPort + "\n"},
         {"--login-timeout", "2"}},
        {"another server's key",
         Config("server_public_key=" + otherKey + "\n"),
         {"OK   server key: " + otherKey + " loads\n",
          "FAIL login: not answered within 2 s: nothing at all came back after the login"},
         {"--login-timeout", "2"}},
        {"the HTTP port as the TCP port",
         Config("", httpPort),
         {"OK   tcp 127.0.0.1", "FAIL login: not answered within 2 s: not the protocol: port " +
                                    std::to_string(httpPort) + " answers HTTP; " + checkPort +
                                    "\n"},
         {"--login-timeout", "2"}},
        {"server closes after the login",
         Config("", closing.port()),
         {"FAIL login: not answered within 2 s: closed after the login: the server does not "
          "accept it; " +
          checkKey + "\n"},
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
