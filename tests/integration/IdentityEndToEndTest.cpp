// tarvo-host with verify_uuid = 1 against tarvo-refserver on 127.0.0.1: the uuid
// request as the server opens it (cloud detection and the AWS token flow
// included), the uuid in the identity files and the envelopes, the certificate
// synchronised, the descriptor list, and region domains moving the session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/RapidJson.h"
#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "olm/AlgorithmUtil.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "support/DefaultKey.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// One line of the server's http.jsonl.
struct stHttpLine {
    // A string stays empty where the record lacks the key or holds another type, and status stays
    // 0 likewise. tokenHeader is the metadata token that the request carried, if it had one.
    std::string method, target, document, error, tokenHeader;
    int status = 0;
};

std::vector<stHttpLine> ReadHttpLog(const std::string& path) {
    std::vector<stHttpLine> lines;
    std::istringstream in(ReadFile(path));
    std::string text;
    while (std::getline(in, text)) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        if (doc.HasParseError() || !doc.IsObject()) {
            continue;
        }
        auto str = [](const rapidjson::Value& v, const char* key) {
            return FindStringMember(v, key).value_or("");
        };
        stHttpLine line;
        line.method = str(doc, "method");
        line.target = str(doc, "target");
        line.document = str(doc, "document");
        line.error = str(doc, "error");
        line.status = doc.HasMember("status") && doc["status"].IsInt() ? doc["status"].GetInt() : 0;
        if (doc.HasMember("headers") && doc["headers"].IsObject()) {
            line.tokenHeader = str(doc["headers"], "x-aws-ec2-metadata-token");
        }
        lines.push_back(line);
    }
    return lines;
}

// A "ud" identity file holding `uuid`, as the module writes it (default key).
bool WriteCustomUuid(const std::string& path, const std::string& uuid) {
    olm::Bytes encrypted;
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    const bool ok =
        cipher != nullptr &&
        cipher->AesEncrypt(olm::CStringUtil::str2vec(uuid),
                           olm::CStringUtil::str2vec(tarvo_test::kDefaultKey), encrypted);
    olm::RemoveOpensslInterface();
    return ok && tarvo_test::WriteFile(path, olm::CAlgorithmUtil::toBase64(encrypted));
}

// Gives 0 when ports.json does not parse or has no integer http_port; StartServer turns that into
// a failure.
int HttpPort(const std::string& dir) {
    rapidjson::Document doc;
    const std::string text = ReadFile(dir + "/ports.json");
    doc.Parse(text.c_str());
    return !doc.HasParseError() && doc.IsObject() && doc.HasMember("http_port") &&
                   doc["http_port"].IsInt()
               ? doc["http_port"].GetInt()
               : 0;
}

// A dmidecode stand-in printing a machine's facts (an EC2 one by default), and its digest.
std::string InstallDmidecode(const std::string& appDir, const std::string& manufacturer,
                             const std::string& version, const std::string& biosUuid) {
    const std::string script = "#!/bin/sh\ncase \"$2\" in\n"
                               "system-uuid) echo '" +
                               biosUuid +
                               "' ;;\n"
                               "system-serial-number) echo ec2-serial ;;\n"
                               "system-manufacturer) echo '" +
                               manufacturer +
                               "' ;;\n"
                               "system-version) echo '" +
                               version +
                               "' ;;\n"
                               "esac\n";
    tarvo_test::WriteFile(appDir + "/dmidecode", script);
    return olm::CAlgorithmUtil::toHex(olm::CAlgorithmUtil::GetBufferMD5(script));
}

class IdentityEndToEndTest : public ::testing::Test {
  protected:
    IdentityEndToEndTest()
        : m_server(std::make_unique<CRefServerProcess>(m_root.path() + "/server")),
          m_host(std::make_unique<CAgentHostProcess>(m_root.path())) {}

    void TearDown() override {
        if (m_host->Running()) {
            EXPECT_EQ(m_host->Stop(), 0) << m_host->Log();
        }
        StopStartedUpdater();
        EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
    }

    std::string UpdateDir() const { return m_root.path() + "/install/tarvo_update"; }
    // The updater the host started outlives it, as an updater does: it is stopped
    // by the pid it wrote, once its executable shows it is the test's own.
    void StopStartedUpdater() {
        const auto pid = static_cast<pid_t>(std::atol(ReadFile(UpdateDir() + "/pid.txt").c_str()));
        char exe[4096] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        if (pid <= 0 || ::readlink(link.c_str(), exe, sizeof(exe) - 1) <= 0 ||
            std::string(exe).rfind(RealPath(UpdateDir()) + "/", 0) != 0) {
            return;
        }
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, 5s));
    }
    static std::string RealPath(const std::string& path) {
        char real[4096] = {};
        return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    }

    // With httpPort 0 the server picks the port. The port in use is read back from ports.json in
    // either case, so m_nHttpPort is right for both.
    void StartServer(std::vector<std::string> options, int httpPort = 0) {
        options.insert(options.begin(), {"--http-port", std::to_string(httpPort)});
        ASSERT_TRUE(m_server->Start(options)) << m_server->Log();
        m_nHttpPort = HttpPort(m_server->Dir());
        ASSERT_GT(m_nHttpPort, 0);
    }

    void StartHost(const std::string& extra = "", const std::string& manufacturer = "Amazon EC2",
                   const std::string& version = "4.11.amazon",
                   const std::string& agentConfig = "machine_name=e2e-host\n") {
        const std::string http = "127.0.0.1:" + std::to_string(m_nHttpPort);
        CAgentHostProcess::stSettings settings;
        settings.nServerPort = m_server->TcpPort();
        settings.strServerPublicKey = m_server->PublicKeyPath();
        settings.bVerifyUuid = true;
        settings.strAgentConfig = agentConfig;
        settings.strExtraConfig =
            "h_srv_domain=" + http + "\nupdate_host=" + http + "\nmeta_server_addr=" + http +
            "\nmeta_host_aws=" + http + "\ndmidecode_md5=" +
            InstallDmidecode(m_host->AppDir(), manufacturer, version, m_strBiosUuid) +
            "\nverify_domain_period_ms=1500\n" + extra;
        ASSERT_TRUE(m_host->Start(settings)) << m_host->Log();
    }

    std::vector<stHttpLine> Http() const { return ReadHttpLog(m_server->Dir() + "/http.jsonl"); }
    bool SawHttp(const std::string& method, const std::string& target, int status) const {
        for (const stHttpLine& line : Http()) {
            if (line.method == method && line.target == target && line.status == status) {
                return true;
            }
        }
        return false;
    }
    std::string Diagnostics() const {
        return "--- host\n" + m_host->NetworkLog() + "--- http\n" +
               ReadFile(m_server->Dir() + "/http.jsonl") + "--- server\n" + m_server->Log();
    }
    std::string Globalcfg(const std::string& name) const {
        return ReadFile(m_root.path() + "/install/globalcfg/" + name);
    }
    // The machine uuid of `tarvo-ipc status --json`; "" without an answer.
    std::string StatusUuid() const {
        const std::string out = m_root.path() + "/status.out";
        if (RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(), "status", "--json"}, out,
                     m_root.path() + "/status.err") != 0) {
            return std::string();
        }
        rapidjson::Document doc;
        doc.Parse(ReadFile(out).c_str());
        return doc.HasParseError() ? std::string()
                                   : FindStringMember(doc, "machine_uuid").value_or("");
    }
    std::size_t UuidRequests() const {
        std::size_t count = 0;
        for (const stHttpLine& line : Http()) {
            count += line.target == "/uuidRequest" && line.status == 200 ? 1 : 0;
        }
        return count;
    }

    tarvo_test::TempDir m_root;
    std::unique_ptr<CRefServerProcess> m_server;
    std::unique_ptr<CAgentHostProcess> m_host;
    int m_nHttpPort = 0;
    std::string m_strBiosUuid = "EC2E2E00-1111-2222-3333-444455556666"; // what dmidecode prints
};

TEST_F(IdentityEndToEndTest, TheAssignedUuidIsStoredCarriedAndKeptAcrossARestart) {
    // The region's domains come with the first answer: the session starts on them.
    const int port = tarvo_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    StartServer({"--cloud", "aws", "--region-update-domains", "127.0.0.1:" + std::to_string(port),
                 "--region-server-domains", "localhost"},
                port);
    StartHost();

    stReceived login;
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_LOGIN", login, 30s)) << Diagnostics();
    const std::vector<stHttpLine> http = Http();
    std::string document;
    for (const stHttpLine& line : http) {
        if (line.target == "/uuidRequest") {
            EXPECT_EQ(line.status, 200);
            EXPECT_EQ(line.error, "") << "the server found the document well formed";
            document = line.document;
        }
    }
    ASSERT_NE(document, "") << Diagnostics();
    EXPECT_NE(document.find("\"uuid\":\"EC2E2E00-1111-2222-3333-444455556666\""), std::string::npos)
        << document;
    EXPECT_NE(document.find("\"cloud-type\":\"aws\",\"instance-id\":\"i-0refserver00001\""),
              std::string::npos)
        << document;
    // The AWS token flow: the token-less read is refused, the token read answers.
    bool tokenRead = false;
    for (const stHttpLine& line : http) {
        tokenRead = tokenRead || (line.target == "/latest/meta-data/instance-id" &&
                                  line.status == 200 && !line.tokenHeader.empty());
    }
    EXPECT_TRUE(tokenRead) << Diagnostics();

    EXPECT_NE(m_host->NetworkLog().find("Connect Success : localhost"), std::string::npos)
        << "connected to the region's server domain\n"
        << Diagnostics();
    EXPECT_FALSE(login.uuid.empty()) << "the login carries the assigned uuid";
    const std::string uuid = login.uuid;
    EXPECT_NE(Globalcfg("ui_ud"), "");
    EXPECT_NE(Globalcfg("ud"), "") << "the assigned uuid differs from the BIOS uuid";
    // The certificate: downloaded against the sealed digest, then copied.
    const std::string root = ReadFile(m_server->Dir() + "/root.crt");
    EXPECT_TRUE(WaitFor([&] { return Globalcfg("tarvo.crt") == root; }, 10s)) << Diagnostics();
    EXPECT_EQ(ReadFile(m_host->AppDir() + "/conf/root.crt"), root);

    // The next start carries the same uuid from its first envelope on.
    ASSERT_EQ(m_host->Stop(), 0);
    StartHost();
    stReceived second;
    ASSERT_TRUE(m_server->WaitReceived(
        [&](const stReceived& r) { return r.type == "T_MSG_LOGIN" && r.conn != login.conn; },
        second, 30s))
        << Diagnostics();
    EXPECT_EQ(second.uuid, uuid);
    for (const stReceived& r : m_server->Received()) {
        if (r.conn == second.conn) {
            EXPECT_EQ(r.uuid, uuid) << r.type;
        }
    }
}

TEST_F(IdentityEndToEndTest, AMachineWithoutABiosUuidKeepsOneUuidOverRequestsAndRestarts) {
    m_strBiosUuid.clear();
    StartServer({});
    std::string uuid;
    auto logins = [&] {
        std::vector<stReceived> found;
        for (const stReceived& r : m_server->Received()) {
            if (r.type == "T_MSG_LOGIN") {
                found.push_back(r);
            }
        }
        return found;
    };
    for (std::size_t run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run == 2) { // the server restarts too
            ASSERT_EQ(m_server->Stop(), 0) << m_server->Log();
            StartServer({});
        }
        const std::size_t requestsBefore = UuidRequests();
        StartHost("", "Maker", "1.0");
        ASSERT_TRUE(WaitFor([&] { return logins().size() > run; }, 30s)) << Diagnostics();
        if (uuid.empty()) {
            uuid = logins().front().uuid;
            ASSERT_FALSE(uuid.empty());
        }
        // The periodic domain verification asks again: the answer stays the same.
        EXPECT_TRUE(WaitFor([&] { return UuidRequests() >= requestsBefore + 2; }, 20s))
            << Diagnostics();
        EXPECT_TRUE(WaitFor([&] { return StatusUuid() == uuid; }, 10s, 100ms))
            << StatusUuid() << "\n"
            << Diagnostics();
        ASSERT_EQ(m_host->Stop(), 0) << m_host->Log();
    }
    for (const stReceived& r : m_server->Received()) {
        EXPECT_EQ(r.uuid, uuid) << r.type << " on connection " << r.conn;
    }
}

TEST_F(IdentityEndToEndTest, ADescribedCloudAndRegionDomainsFromALaterRequest) {
    // The first uuid request fails, so the session starts on the configured
    // 127.0.0.1 and the custom "inet-" uuid stays; the domain verification then
    // runs outside the first login: the descriptor list is fetched over https
    // (verified against the synchronised certificate), the described cloud is
    // asked for its id, and the region's domains move the session away.
    const int port = tarvo_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string http = "127.0.0.1:" + std::to_string(port);
    StartServer({"--cloud", "volcengine", "--instance-id", "i-e2e-described",
                 "--region-update-domains", http, "--region-server-domains", "localhost",
                 "--http-fault", "status500", "--http-fault-count", "1", "--http-fault-path",
                 "/uuidRequest"},
                port);
    const std::string marker = m_host->AppDir() + "/acme-marker";
    ASSERT_TRUE(tarvo_test::WriteFile(marker, ""));
    ASSERT_TRUE(tarvo_test::WriteFile(
        m_server->Dir() + "/descriptors.json",
        "{\"linux\":[{\"cloud_type\":\"acme\",\"match_type\":\"file\",\"match_value\":\"" + marker +
            "\",\"url\":\"http://" + http +
            "/latest/instance_id\",\"method\":\"GET\",\"headers\":[],\"body\":\"\","
            "\"res_id_fetch_type\":\"RAW\",\"json_xpath\":\"\"}]}"));
    ASSERT_TRUE(WriteCustomUuid(m_root.path() + "/install/globalcfg/ud", "inet-e2e-custom"));
    // Installed as a package would install it: the descriptor list comes over https.
    ASSERT_TRUE(tarvo_test::WriteFile(m_host->AppDir() + "/conf/root.crt",
                                      ReadFile(m_server->Dir() + "/root.crt")));
    StartHost("", "Acme Corp", "1.0");

    stReceived login;
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_LOGIN", login, 30s)) << Diagnostics();
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const stHttpLine& line : Http()) {
                if (line.target == "/uuidRequest" && line.status == 200 &&
                    line.document.find("\"customuuid\":\"inet-e2e-custom\"") != std::string::npos &&
                    line.document.find(
                        "\"cloud-type\":\"acme\",\"instance-id\":\"i-e2e-described\"") !=
                        std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        15s))
        << Diagnostics();
    EXPECT_TRUE(SawHttp("GET", "/download/conf/tarvoMetaInfo.cfg", 200));
    EXPECT_TRUE(WaitFor(
        [&] {
            return m_host->NetworkLog().find("current tcp domain 127.0.0.1 is not in region "
                                             "domains, reconnect tcp server") != std::string::npos;
        },
        15s))
        << Diagnostics();
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const stServerEvent& e : m_server->Events()) {
                if (e.conn == login.conn && e.event == "close") {
                    return true;
                }
            }
            return false;
        },
        10s))
        << "the session on the old server ends\n"
        << Diagnostics();
    EXPECT_NE(Globalcfg("domaincfg.ini").find("update_srv_domain=" + http + "\n"),
              std::string::npos);
}

TEST_F(IdentityEndToEndTest, StopsWithinTwoSecondsWhileTheUuidRequestWaits) {
    // Every HTTP request is held: the metadata query, the cloud lookup and the
    // POST of the first connect would take many seconds to time out.
    StartServer({"--http-fault", "timeout"});
    StartHost();
    ASSERT_TRUE(WaitFor(
        [&] { return m_host->NetworkLog().find("dns work ok") != std::string::npos; }, 10s));
    // A fault in the server's log shows that a request has arrived and is held. Only then is the
    // stop timed, so that it falls into the wait.
    ASSERT_TRUE(WaitFor(
        [&] { return m_server->Log().find("http fault timeout") != std::string::npos; }, 1s));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_host->Stop(), 0) << m_host->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << Diagnostics();
    // A login would mean that the host had already got past the uuid request, and the time
    // measured would say nothing about stopping during it.
    EXPECT_EQ(m_host->NetworkLog().find("SendMessage T_MSG_LOGIN"), std::string::npos)
        << "it stopped while the uuid request was under way";
}

TEST_F(IdentityEndToEndTest, StopsWithinTwoSecondsWhileTheCertificateDigestIsFetched) {
    // Only the digest path is held. The requests before it are answered, so the host gets as far
    // as the digest and waits there, still before its login.
    StartServer({"--http-fault", "timeout", "--http-fault-path", "/download/cert/root.md5"});
    StartHost();
    ASSERT_TRUE(WaitFor(
        [&] { return m_host->NetworkLog().find("http request ret") != std::string::npos; }, 10s))
        << Diagnostics();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_host->Stop(), 0) << m_host->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << Diagnostics();
    EXPECT_EQ(m_host->NetworkLog().find("SendMessage T_MSG_LOGIN"), std::string::npos)
        << "it stopped while the digest was being fetched";
}

TEST_F(IdentityEndToEndTest, StopsWithinTwoSecondsWhileTheUpdaterRestarts) {
    // The region's update domains change domaincfg.ini, so the running updater is
    // restarted; the new one never writes cur_version.txt, so the restart waits.
    const int port = tarvo_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    StartServer({"--region-update-domains", "127.0.0.1:" + std::to_string(port)}, port);
    const std::string updateDir = UpdateDir();
    const std::string exe = updateDir + "/fake_updater";
    ASSERT_TRUE(tarvo_test::WriteFile(updateDir + "/fake_mode", "pid-only"));
    ASSERT_TRUE(tarvo_test::WriteFile(exe, ReadFile(Bin("tarvo_fake_updater"))));
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    CChildProcess old;
    ASSERT_TRUE(old.Start({"/bin/sh", "-c", "cd '" + updateDir + "' && exec ./fake_updater"},
                          updateDir + "/old.out", updateDir + "/old.err"));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(updateDir + "/pid.txt") != ""; }, 10s));
    ::unlink((updateDir + "/pid.txt").c_str());

    StartHost("", "Amazon EC2", "4.11.amazon", "machine_name=e2e-host\nupdate_name=fake_updater\n");
    ASSERT_TRUE(WaitFor([&] { return !old.Running(); }, 15s)) << "the old updater was stopped\n"
                                                              << Diagnostics();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(updateDir + "/pid.txt") != ""; }, 10s))
        << "the new updater started\n"
        << Diagnostics();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_host->Stop(), 0) << m_host->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << Diagnostics();
    // The new updater joined the test's cgroup file, never the machine's; the
    // teardown stops it.
    const std::string fresh = ReadFile(updateDir + "/pid.txt");
    ASSERT_NE(fresh, "");
    EXPECT_EQ(ReadFile(m_host->CgroupProcsPath()), fresh);
}

} // namespace
} // namespace tarvo_e2e
