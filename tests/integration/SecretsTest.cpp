// No key and no token is ever written: a whole session of tarvo-host at log level 4
// against tarvo-refserver (which tells the test the keys it opened), with local
// traffic and pushes, in both modes; and the instance-id lookup with a metadata
// token. Every file the host wrote and everything it printed is searched for each
// secret raw, in hex and in Base64.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cloudmeta/CloudMetaServer.h"
#include "identity/IdentityTestEnvironment.h"
#include "integration/AgentHostProcess.h"
#include "integration/ListenerRecords.h"
#include "integration/RefServerProcess.h"
#include "olm/AlgorithmUtil.h"
#include "support/DefaultKey.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

using tarvo_test::kDefaultKey;

// Every regular file under `dir`, recursively (symbolic links not followed).
void ListFiles(const std::string& dir, std::vector<std::string>& out) {
    // A directory that cannot be opened adds nothing to out and raises no error, and an entry that
    // disappears before lstat is skipped. lstat reports a link as a link, so it matches neither
    // branch below and cannot lead the recursion in a circle.
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ListFiles(path, out);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(path);
        }
    }
    ::closedir(handle);
}

// Turns each pair of digits into one byte: "0aff" gives 0x0a and 0xff, and the 64 digits of a key
// give 32 bytes. An odd last digit is dropped, and std::stoi throws on a pair that does not start
// with a number.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A secret in every form it could leak in.
struct stSecret {
    // Stands in for the value in the findings, so a failure message names the secret without
    // printing it.
    std::string name;
    // The bytes themselves, which may include zeros; searches go by the string's length, not by a
    // terminator.
    std::string raw;
};

// The (form, where) pairs at which any secret appears in any of the texts.
class SecretScan {
  public:
    void Add(const std::string& name, const std::string& raw) { m_secrets.push_back({name, raw}); }
    std::size_t SecretCount() const { return m_secrets.size(); }
    std::size_t Scanned() const { return m_scanned; }

    // Each call counts as one scanned text, whether or not anything is found. A secret that shows
    // up in several forms gives one entry per form, such as "client key (hex) in <path>" with the
    // real path.
    std::vector<std::string> Find(const std::string& where, const std::string& text) {
        ++m_scanned;
        std::vector<std::string> found;
        // The forms are built again for every text, which keeps the class simple at the cost of
        // repeated encoding.
        for (const stSecret& secret : m_secrets) {
            const std::string hex = olm::CAlgorithmUtil::toHex(secret.raw);
            const std::string base64 = olm::CAlgorithmUtil::toBase64(secret.raw);
            // Base64 without its padding, and of the key at the three byte offsets,
            // so a key inside a longer encoded text is found too.
            const std::pair<const char*, std::string> forms[] = {
                {"raw", secret.raw},
                {"hex", hex},
                {"HEX", Upper(hex)},
                {"base64", base64.substr(0, base64.find('='))},
                {"base64+1", olm::CAlgorithmUtil::toBase64("x" + secret.raw).substr(4, 36)},
                {"base64+2", olm::CAlgorithmUtil::toBase64("xy" + secret.raw).substr(4, 36)},
            };
            for (const auto& form : forms) {
                // An empty form would be found in every text, so it is skipped.
                if (!form.second.empty() && text.find(form.second) != std::string::npos) {
                    found.push_back(secret.name + " (" + form.first + ") in " + where);
                }
            }
        }
        return found;
    }

  private:
    std::vector<stSecret> m_secrets;
    std::size_t m_scanned = 0;
};

// The parameter is true for new mode and false for classic mode.
class SecretsTest : public ::testing::TestWithParam<bool> {
  protected:
    // Holds the server's and the agent's directories side by side, so the agent's files can be
    // searched apart from the server's key record.
    tarvo_test::TempDir m_root;
};

// Runs in three steps: produce traffic in both directions, stop every process, then read the
// recorded keys and search the agent's files for them. The search comes last because the keys are
// known only from the server's record and the files should be complete by then.
TEST_P(SecretsTest, NoKeyOfTheSessionIsWrittenInAnyForm) {
    const bool newMode = GetParam();
    CRefServerProcess server(m_root.path() + "/server");
    // The recorded keys are what the scan later searches for. The 300 ms interval brings a
    // keep-alive into the session soon.
    std::vector<std::string> options = {"--record-keys", "--keepalive-ms", "300"};
    if (newMode) {
        options.push_back("--new-mode");
    }
    ASSERT_TRUE(server.Start(options)) << server.Log();
    CAgentHostProcess host(m_root.path() + "/agent");
    CAgentHostProcess::stSettings settings;
    settings.nServerPort = server.TcpPort();
    settings.strServerPublicKey = server.PublicKeyPath();
    settings.bNewMode = newMode;
    // The uuid request too: its message key is a secret of its own.
    rapidjson::Document ports;
    ports.Parse(ReadFile(server.Dir() + "/ports.json").c_str());
    ASSERT_TRUE(ports.IsObject() && ports.HasMember("http_port") && ports["http_port"].IsInt());
    const std::string http = "127.0.0.1:" + std::to_string(ports["http_port"].GetInt());
    // Both addresses point at the reference server's HTTP port, so the uuid request reaches it and
    // its key is recorded; without that, the uuidRequests check below would fail.
    settings.bVerifyUuid = true;
    settings.strExtraConfig = "h_srv_domain=" + http + "\nupdate_host=" + http + "\n";
    ASSERT_TRUE(host.Start(settings)) << host.Log();

    stReceived found;
    ASSERT_TRUE(server.WaitReceivedType("T_MSG_PULL_CONF", found, 30s)) << host.NetworkLog();
    CChildProcess listener;
    // The listener's output goes under the agent's directory, so it is searched along with the
    // host's own files.
    const std::string heardPath = m_root.file("agent/listener.out");
    ASSERT_TRUE(listener.Start({Bin("tarvo-ipc"), "--app-dir", host.AppDir(), "listen", "--name",
                                "secret_listener", "--timeout", "60"},
                               heardPath, m_root.file("agent/listener.err")));
    for (int n = 0; n < 3; ++n) {
        // A mark of its own for each report, "secret-report-0" to "secret-report-2", keeps the
        // wait below from being satisfied by an earlier report.
        const std::string mark = "secret-report-" + std::to_string(n);
        ASSERT_EQ(host.IpcSend("secret_reporter", "T_MSG_SECRET_REPORT",
                               "{\"type\":\"T_MSG_SECRET_REPORT\",\"mark\":\"" + mark + "\"}"),
                  0);
        ASSERT_TRUE(server.WaitReceived(
            [&](const stReceived& r) { return r.payload.find(mark) != std::string::npos; }, found,
            15s));
    }
    stHeard heard;
    // Covers the direction from server to agent: it counts as done only when the payload shows up
    // in the listener's output.
    ASSERT_TRUE(PushUntilHeard(server, {"--type", "T_MSG_SECRET_PUSH", "--data", "{\"p\":1}"},
                               [&] { return FindHeard(heardPath, "{\"p\":1}", heard); }));
    ASSERT_TRUE(WaitFor([&] { return !server.EventsOf("keepalive").empty(); }, 10s));
    listener.Stop();
    // The host is stopped before its files are read, so what it writes while shutting down is
    // searched too.
    EXPECT_EQ(host.Stop(), 0) << host.Log();
    server.Stop();

    SecretScan scan;
    scan.Add("default key", kDefaultKey);
    int logins = 0;
    int uuidRequests = 0;
    std::istringstream keys(ReadFile(server.Dir() + "/keys.jsonl"));
    // Each line is one JSON object: either a uuid request with message_key or a login with
    // client_key and protocol_key. A line of any other shape fails the test, so a key cannot drop
    // out of the search unnoticed.
    for (std::string line; std::getline(keys, line);) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_TRUE(doc.IsObject()) << line;
        if (doc.HasMember("message_key") && doc["message_key"].IsString()) {
            const std::string messageKey = FromHex(doc["message_key"].GetString());
            ASSERT_EQ(messageKey.size(), 32u);
            scan.Add("uuid request message key", messageKey);
            ++uuidRequests;
            continue;
        }
        ASSERT_TRUE(doc.HasMember("client_key") && doc["client_key"].IsString() &&
                    doc.HasMember("protocol_key") && doc["protocol_key"].IsString())
            << line;
        ++logins;
        const std::string clientKey = FromHex(doc["client_key"].GetString());
        const std::string protocolKey = FromHex(doc["protocol_key"].GetString());
        ASSERT_EQ(clientKey.size(), 32u);
        ASSERT_EQ(protocolKey.size(), 32u);
        // Checks both modes at once: the two keys must be equal in new mode and different in
        // classic mode.
        EXPECT_EQ(clientKey == protocolKey, newMode) << "only new mode keeps the client key";
        scan.Add("client key", clientKey);
        // In new mode this would add the client key a second time. With one login and one uuid
        // request, the scan holds 4 secrets in classic mode and 3 in new mode.
        if (!newMode) {
            scan.Add("session key", protocolKey);
        }
    }
    // Without these two minimums an empty key record would leave only the default key to search
    // for, and the test could pass without checking the session.
    ASSERT_GE(logins, 1) << "the server recorded no login's keys";
    ASSERT_GE(uuidRequests, 1) << "the server opened no uuid request";

    std::vector<std::string> files;
    // Only the agent's directory is searched; the server's holds keys.jsonl, where the keys are
    // written on purpose.
    ListFiles(m_root.path() + "/agent", files);
    std::vector<std::string> leaks;
    for (const std::string& path : files) {
        for (const std::string& leak : scan.Find(path, ReadFile(path))) {
            leaks.push_back(leak);
        }
    }
    EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
    // The log at level 4 was written: the scan looked at a real session.
    EXPECT_NE(host.NetworkLog().find("SendMessage T_MSG_LOGIN"), std::string::npos);
    std::printf("[ figures  ] %s: %zu secrets (%d logins, %d uuid requests) in 6 forms, %zu files "
                "scanned\n",
                newMode ? "new mode" : "classic mode", scan.SecretCount(), logins, uuidRequests,
                scan.Scanned());
}

// Gives the two runs readable names in the test output in place of plain indexes.
INSTANTIATE_TEST_SUITE_P(BothModes, SecretsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "NewMode" : "ClassicMode";
                         });

// The instance-id lookup asks the reference server's AWS service for a session
// token and sends it with the id request: the token appears in no log record and
// in no file the lookup wrote.
TEST(SecretsMetadataTest, TheMetadataTokenIsNeverWritten) {
    tarvo_test::TempDir dir;
    CRefServerProcess server(dir.path() + "/server");
    // The port is requested as 0, and the one really in use is read from ports.json afterwards.
    ASSERT_TRUE(server.Start({"--cloud", "aws", "--http-port", "0"})) << server.Log();
    rapidjson::Document ports;
    ports.Parse(ReadFile(server.Dir() + "/ports.json").c_str());
    ASSERT_TRUE(ports.IsObject() && ports["http_port"].IsInt());
    identity_test::Environment env("127.0.0.1:" + std::to_string(ports["http_port"].GetInt()));
    // Has to exist before the lookup runs, since its records are part of what is searched.
    tarvo_test::LogCapture log;
    EXPECT_EQ(RequestInstanceIdForAws(), "i-0refserver00001") << log.All();

    std::string token;
    const std::string requests = ReadFile(server.Dir() + "/http.jsonl");
    // The token is the text between this prefix and the next quote: a record with
    // "x-aws-ec2-metadata-token":"abc" gives abc. Only the first request that carries the header
    // is used.
    const std::string header = "\"x-aws-ec2-metadata-token\":\"";
    const std::size_t at = requests.find(header);
    if (at != std::string::npos) {
        const std::size_t start = at + header.size();
        token = requests.substr(start, requests.find('"', start) - start);
    }
    // Also stops the test when no header was found: the token is then empty, and the scan would
    // have nothing to look for.
    ASSERT_GE(token.size(), 16u) << "the lookup never sent a token";
    server.Stop();

    SecretScan scan;
    scan.Add("metadata token", token);
    // The captured log is searched as one text, before the files the lookup left under the
    // environment's root.
    std::vector<std::string> leaks = scan.Find("the log", log.All());
    std::vector<std::string> files;
    ListFiles(env.root(), files);
    for (const std::string& path : files) {
        for (const std::string& leak : scan.Find(path, ReadFile(path))) {
            leaks.push_back(leak);
        }
    }
    EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
    // An empty log would contain no token either, so at least one record is required for the
    // result to mean something.
    EXPECT_GT(log.Count(), 0u);
}

} // namespace
} // namespace tarvo_e2e
