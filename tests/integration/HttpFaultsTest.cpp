// The module's HTTP users that exist (the descriptor download over verified HTTPS,
// the AWS instance-id lookup with its metadata token, as the cloud code asks it) against
// tarvo-refserver's HTTP fault modes: no crash, no wait beyond the requests' time limits, the
// identity state and files as they were, and the next good answer taken.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cloudmeta/CloudMetaServer.h"
#include "identity/IdentityTestEnvironment.h"
#include "integration/RefServerKeyPair.h"
#include "integration/RefServerProcess.h"
#include "olm/HttpInstance.h"
#include "olm/OpensslInterface.h"
#include "support/ChildProcess.h"
#include "support/FakeResolver.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;

// The id a lookup must return when the server runs with --cloud aws and gives a good answer. Both
// tests compare with it before the fault and again after it.
constexpr const char* kInstanceId = "i-0refserver00001";
// The module's requests have 5 s each; the AWS lookup makes at most three.
constexpr auto kDescriptorBound = 9s;
// Three requests of 5 s make 15 s, so 19 s leaves 4 s to spare, the same margin that 9 s leaves
// over one request.
constexpr auto kLookupBound = 19s;

// What counts as a change to a file: its bytes or its mode. Times and owner are not recorded, so a
// file rewritten with the same content passes as unchanged.
struct stFileState {
    std::string content;
    mode_t mode = 0;
    // The == of std::map calls this for the mapped values, so two snapshots are equal only if
    // paths, contents and modes all agree.
    bool operator==(const stFileState& other) const {
        return content == other.content && mode == other.mode;
    }
};

// Adds what lies below dir to out, keyed by path, calling itself for subdirectories. Directories
// have no entry of their own, so an empty one leaves no trace, and one that cannot be opened looks
// the same as an empty one.
void Snapshot(const std::string& dir, std::map<std::string, stFileState>& out) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // Without the skip of "." and ".." the recursion would not end. lstat does not follow
        // links, so a link to a directory is recorded as an entry and not descended into. An entry
        // that is gone by now is passed over.
        if (name == "." || name == ".." || ::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Snapshot(path, out);
        } else {
            // The mask drops the file type and keeps the permission, setuid, setgid and sticky
            // bits: 0100644 becomes 0644.
            out[path] = {ReadFile(path), st.st_mode & 07777};
        }
    }
    ::closedir(handle);
}

std::map<std::string, stFileState> Snapshot(const std::string& dir) {
    std::map<std::string, stFileState> state;
    Snapshot(dir, state);
    return state;
}

// Runs f once and drops its result, so callers bring results out through captures by reference.
// The steady clock keeps a change of the system time out of the figure, which is cut down to whole
// milliseconds.
template <typename F> std::chrono::milliseconds Timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// The parameter is the name of a fault mode. The fixture itself must not call GetParam(), because
// the TEST_F that uses it through an alias has no parameter.
class HttpFaultsTest : public ::testing::TestWithParam<const char*> {
  protected:
    // This also runs after a fatal failure, when m_server may still be null. The certificate path
    // is set outside the fixture and points below this test's m_root, so it is cleared for the
    // next test in the process.
    void TearDown() override {
        if (m_server) {
            EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
        }
        olm::SetHttpCertFilePath("");
        olm::RemoveOpensslInterface();
    }
    // The server again on the same HTTP port, with that HTTP fault ("none": none).
    bool RestartWithFault(int httpPort, const std::string& mode) {
        // The old server has to give up the port before the new one can bind it. An exit code
        // other than 0 counts as a failed restart.
        if (m_server->Stop() != 0) {
            return false;
        }
        // The port is given as a number because the identity environment and the host lists
        // already hold it; with 0 the server could come back elsewhere.
        std::vector<std::string> options = {"--http-port", std::to_string(httpPort), "--cloud",
                                            "aws"};
        if (mode != "none") {
            options.insert(options.end(), {"--http-fault", mode});
        }
        return m_server->Start(options);
    }

    // The server with one descriptor and the AWS service, on an HTTP port of its choice.
    void StartServer(const std::string& dir, int& httpPort) {
        ASSERT_TRUE(CRefServerKeyPair::InstallInto(dir));
        // The tests only count this entry. They ask for the id of "aws", not of "acme", so its url
        // on port 1 plays no part in the expected id.
        ASSERT_TRUE(tarvo_test::WriteFile(
            dir + "/descriptors.json",
            R"({"linux":[{"cloud_type":"acme","match_type":"vendor","match_value":"acme",)"
            R"("url":"http://127.0.0.1:1/id","method":"GET","headers":[],"body":"",)"
            R"("res_id_fetch_type":"RAW","json_xpath":""}]})"));
        m_server = std::make_unique<CRefServerProcess>(dir);
        ASSERT_TRUE(m_server->Start({"--http-port", "0", "--cloud", "aws"})) << m_server->Log();
        rapidjson::Document ports;
        ports.Parse(ReadFile(dir + "/ports.json").c_str());
        // Text that does not parse leaves the document null, which IsObject() rejects before
        // HasMember() is called on it. A failed ASSERT leaves only this function, so callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(ports.IsObject() && ports.HasMember("http_port") && ports["http_port"].IsInt());
        httpPort = ports["http_port"].GetInt();
    }

    // Declared before m_server and so destroyed after it: the directory outlives the server object
    // that uses it.
    tarvo_test::TempDir m_root;
    std::unique_ptr<CRefServerProcess> m_server;
};

TEST_P(HttpFaultsTest, NothingChangesAndTheNextGoodAnswerIsTaken) {
    const std::string mode = GetParam();
    const std::string dir = m_root.path() + "/server";
    int httpPort = 0;
    ASSERT_NO_FATAL_FAILURE(StartServer(dir, httpPort));
    const std::string hostPort = "127.0.0.1:" + std::to_string(httpPort);
    olm::SetHttpCertFilePath(dir + "/root.crt");
    identity_test::Environment env(hostPort);
    CCloudMetaServer meta;

    // A good answer first: the state a fault must leave as it is.
    ASSERT_TRUE(meta.PrepareMetaData({hostPort}));
    ASSERT_EQ(meta.MetaDataCountForTest(), 1u);
    ASSERT_EQ(meta.RequestInstanceId("aws"), kInstanceId);
    const auto before = Snapshot(env.root());

    ASSERT_TRUE(RestartWithFault(httpPort, mode)) << m_server->Log();
    bool prepared = false;
    std::string id = "unset";
    const auto descriptorTime = Timed([&] { prepared = meta.PrepareMetaData({hostPort}); });
    const auto lookupTime = Timed([&] { id = meta.RequestInstanceId("aws"); });
    // The last good descriptor list stays; no id comes of a broken answer.
    EXPECT_TRUE(prepared);
    EXPECT_EQ(meta.MetaDataCountForTest(), 1u);
    // The instance id is plain text, not JSON: a short line without control
    // characters is an id, whatever it looks like.
    EXPECT_EQ(id, mode == "not-json" ? "<html>not json {</html>" : "")
        << "taken from a " << mode << " answer";
    EXPECT_LT(descriptorTime, kDescriptorBound);
    EXPECT_LT(lookupTime, kLookupBound);
    EXPECT_TRUE(before == Snapshot(env.root())) << "a file changed";
    std::size_t faulted = 0;
    const std::string records = ReadFile(dir + "/http.jsonl");
    const std::string mark = "\"fault\":\"" + mode + "\"";
    for (std::size_t at = records.find(mark); at != std::string::npos;
         at = records.find(mark, at + 1)) {
        ++faulted;
    }
    EXPECT_GE(faulted, 2u) << "the fault was not served";

    ASSERT_TRUE(RestartWithFault(httpPort, "none")) << m_server->Log();
    ResetCloudMetaCacheForTest(); // the next list must come from the server again
    EXPECT_TRUE(meta.PrepareMetaData({hostPort}));
    EXPECT_EQ(meta.MetaDataCountForTest(), 1u);
    EXPECT_EQ(meta.RequestInstanceId("aws"), kInstanceId);
    std::printf("[ figures  ] %s: descriptor download %lld ms, instance-id lookup %lld ms, "
                "%zu faulted requests, %zu files unchanged\n",
                mode.c_str(), static_cast<long long>(descriptorTime.count()),
                static_cast<long long>(lookupTime.count()), faulted, before.size());
}

using HttpNameFaultTest = HttpFaultsTest;

// The server and metadata host by name ("localhost", which the server's
// certificate names); the fake resolver first fails it, then maps it to 127.0.0.1.
TEST_F(HttpNameFaultTest, AFailedLookupChangesNothingAndTheNextAnswerIsTaken) {
    const std::string dir = m_root.path() + "/server";
    int httpPort = 0;
    ASSERT_NO_FATAL_FAILURE(StartServer(dir, httpPort));
    const std::string hostPort = "localhost:" + std::to_string(httpPort);
    olm::SetHttpCertFilePath(dir + "/root.crt");
    tarvo_test::FakeResolver resolver;
    resolver.Map("localhost", {"127.0.0.1"});
    identity_test::Environment env(hostPort);
    CCloudMetaServer meta;
    ASSERT_TRUE(meta.PrepareMetaData({hostPort}));
    ASSERT_EQ(meta.MetaDataCountForTest(), 1u);
    ASSERT_EQ(meta.RequestInstanceId("aws"), kInstanceId);
    const auto before = Snapshot(env.root());
    // The server is not restarted in this test, so an equal size later on means that no record was
    // added while the name did not resolve.
    const std::size_t served = ReadFile(dir + "/http.jsonl").size();

    resolver.Unmap("localhost");
    // Counted after the good round, so the difference below covers the two failing calls alone.
    // The log capture starts here for the same reason.
    const std::size_t lookups = resolver.Lookups("localhost");
    tarvo_test::LogCapture log;
    bool prepared = false;
    std::string id = "unset";
    const auto descriptorTime = Timed([&] { prepared = meta.PrepareMetaData({hostPort}); });
    const auto lookupTime = Timed([&] { id = meta.RequestInstanceId("aws"); });
    EXPECT_TRUE(prepared);
    EXPECT_EQ(meta.MetaDataCountForTest(), 1u);
    EXPECT_EQ(id, "");
    EXPECT_LT(descriptorTime, kDescriptorBound);
    EXPECT_LT(lookupTime, kLookupBound);
    EXPECT_TRUE(before == Snapshot(env.root())) << "a file changed";
    EXPECT_GE(resolver.Lookups("localhost") - lookups, 2u) << "both users must ask";
    EXPECT_TRUE(log.Has(3, "cannot resolve localhost")) << log.All();
    EXPECT_EQ(ReadFile(dir + "/http.jsonl").size(), served) << "a request reached the server";

    resolver.Map("localhost", {"127.0.0.1"});
    ResetCloudMetaCacheForTest();
    EXPECT_TRUE(meta.PrepareMetaData({hostPort}));
    EXPECT_EQ(meta.MetaDataCountForTest(), 1u);
    EXPECT_EQ(meta.RequestInstanceId("aws"), kInstanceId);
    std::printf("[ figures  ] failed lookup: descriptor download %lld ms, instance-id lookup %lld "
                "ms, %zu files unchanged\n",
                static_cast<long long>(descriptorTime.count()),
                static_cast<long long>(lookupTime.count()), before.size());
}

INSTANTIATE_TEST_SUITE_P(EveryMode, HttpFaultsTest,
                         ::testing::Values("status500", "timeout", "truncated", "not-json",
                                           "oversize", "drip"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "not-json" becomes "notjson". A new mode must still
                             // differ from the others once its dashes are gone.
                             std::string name;
                             for (const char* c = info.param; *c; ++c) {
                                 if (*c != '-') {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace tarvo_e2e
