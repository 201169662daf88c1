// Cloud detection and the instance id against the real reference server: the
// descriptor list over HTTPS, detection by a descriptor, the AWS token flow and
// the maker's token read, every metadata host pointed at the server.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cloudmeta/CloudMetaServer.h"
#include "identity/IdentityTestEnvironment.h"
#include "identity/VerifyUuid.h"
#include "integration/RefServerKeyPair.h"
#include "integration/RefServerProcess.h"
#include "olm/HttpInstance.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

// The targets of DIR/http.jsonl, as "METHOD target", in order.
std::vector<std::string> HttpRequests(const std::string& dir) {
    std::vector<std::string> seen;
    const std::string all = tarvo_test::ReadFile(dir + "/http.jsonl");
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        // A last line without a newline is taken up to the end of the text; start then becomes
        // size + 1 and the loop ends.
        if (end == std::string::npos) {
            end = all.size();
        }
        rapidjson::Document line;
        // The length is passed because the line ends at a newline inside the larger text and not
        // at a terminating zero.
        line.Parse(all.c_str() + start, end - start);
        // Lines that do not parse leave a null document and are skipped, as are objects without
        // the two strings. IsObject has to come first, since HasMember requires an object.
        if (line.IsObject() && line.HasMember("method") && line["method"].IsString() &&
            line.HasMember("target") && line["target"].IsString()) {
            seen.push_back(std::string(line["method"].GetString()) + " " +
                           line["target"].GetString());
        }
        start = end + 1;
    }
    return seen;
}

// SetUp fills the server's directory but starts nothing. Each test calls StartServer with the
// cloud to imitate and then compares the answers with the requests logged in that directory.
class CloudMetaEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = m_root.path() + "/server";
        ASSERT_TRUE(CRefServerKeyPair::InstallInto(m_dir));
        // "ACME Corp" machines are described as AWS: the built-in AWS flow serves them.
        ASSERT_TRUE(tarvo_test::WriteFile(
            m_dir + "/descriptors.json",
            R"({"linux":[{"cloud_type":"aws","match_type":"vendor","match_value":"acme corp",)"
            R"("url":"http://127.0.0.1:1/unused","method":"GET","headers":[],"body":"",)"
            R"("res_id_fetch_type":"RAW","json_xpath":""}]})"));
        m_server = std::make_unique<CRefServerProcess>(m_dir);
    }
    void StartServer(const std::vector<std::string>& extra) {
        // Lets a test call this repeatedly: the table test below restarts the same server object
        // for each cloud.
        m_server->Stop();
        // Port 0 asks the system for a free port. The number actually bound is read back from
        // ports.json, so m_hostPort is valid only after this method and changes with each start.
        std::vector<std::string> args = {"--http-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_server->Start(args)) << m_server->Log();
        rapidjson::Document ports;
        ports.Parse(tarvo_test::ReadFile(m_dir + "/ports.json").c_str());
        ASSERT_TRUE(ports.IsObject() && ports.HasMember("http_port") && ports["http_port"].IsInt());
        m_hostPort = "127.0.0.1:" + std::to_string(ports["http_port"].GetInt());
        // The server's own root certificate, without which the client could not verify it over
        // HTTPS. TearDown clears the path because it is a global setting.
        olm::SetHttpCertFilePath(m_dir + "/root.crt");
    }
    void TearDown() override {
        olm::SetHttpCertFilePath("");
        // A server that ends with anything but 0 fails the test, even when all its answers were
        // right.
        EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
    }

    // Declared before m_server and so destroyed after it: the directory outlives the server object
    // that works in it.
    tarvo_test::TempDir m_root;
    std::string m_dir;
    std::string m_hostPort;
    std::unique_ptr<CRefServerProcess> m_server;
};

TEST_F(CloudMetaEndToEndTest, DescriptorDetectionAndAwsTokenFlow) {
    StartServer({"--cloud", "aws"});
    // Has to follow StartServer, which is what sets m_hostPort.
    identity_test::Environment env(m_hostPort);
    env.FinishFirstLogin();
    CCloudMetaServer server;
    MachineInfo info;
    // The descriptor says "acme corp", so the match must ignore case. Its own url leads to an
    // unused port, which means the id below can come from the built-in AWS flow alone.
    info.system_manufacturer = "ACME Corp";
    EXPECT_EQ(server.CheckAndGetInstanceId(info, {m_hostPort}), "i-0refserver00001");
    EXPECT_EQ(info.cloud_type, "aws");
    // The order shows the whole path: the descriptor list is loaded, a first read of the id brings
    // none, a token is fetched with PUT, and the read is repeated.
    EXPECT_EQ(HttpRequests(m_dir), (std::vector<std::string>{
                                       "GET /download/conf/tarvoMetaInfo.cfg",
                                       "GET /latest/meta-data/instance-id",
                                       "PUT /latest/api/token",
                                       "GET /latest/meta-data/instance-id",
                                   }));
}

TEST_F(CloudMetaEndToEndTest, MakerSerialNumberThroughTheTokenRead) {
    StartServer({"--cloud", "zvm"});
    identity_test::Environment env(m_hostPort);
    std::string body;
    // Only the outcome of the token read is checked here; the order of its requests is covered by
    // the test above.
    ASSERT_TRUE(RequestV2MetaServerData(MetaServerUrl("/latest/meta-data/serial-number"), 5, body));
    EXPECT_EQ(body, "REFSERVER-SN-0001");
}

TEST_F(CloudMetaEndToEndTest, EveryBuiltInCloudAgainstItsService) {
    // The two aws rows are the edge cases of the token flow. With "optional" the first read is
    // answered, so no token is asked for. With "empty" the token is of no use, so the id stays
    // empty and no second read follows.
    const struct {
        std::vector<std::string> args;
        const char* cloud;
        const char* id;
        std::vector<std::string> requests;
    } cases[] = {
        {{"--cloud", "huawei"},
         "huawei",
         "5d1e6a6c-3b8f-4f55-9c1e-2a7b8c9d0e1f",
         {"GET /openstack/latest/meta_data.json"}},
        {{"--cloud", "tencent"},
         "tencent",
         "i-0refserver00001",
         {"GET /latest/meta-data/instance-id"}},
        {{"--cloud", "volcengine"}, "volcengine", "i-0refserver00001", {"GET /latest/instance_id"}},
        {{"--cloud", "azure"},
         "azure",
         "i-0refserver00001",
         {"GET /metadata/instance/compute/vmId?api-version=2021-12-13&format=text"}},
        {{"--cloud", "google"},
         "google",
         "i-0refserver00001",
         {"GET /computeMetadata/v1/instance/id"}},
        {{"--cloud", "aws", "--aws-token", "optional"},
         "aws",
         "i-0refserver00001",
         {"GET /latest/meta-data/instance-id"}},
        {{"--cloud", "aws", "--aws-token", "empty"},
         "aws",
         "",
         {"GET /latest/meta-data/instance-id", "PUT /latest/api/token"}},
    };
    // The request log is deleted at the top of each round, because all rounds share m_dir and the
    // comparison must see one cloud's requests only. In the first round there may be no file yet,
    // so the result of unlink is ignored.
    for (const auto& c : cases) {
        ::unlink((m_dir + "/http.jsonl").c_str());
        StartServer(c.args);
        // Made anew in each round, since the server's port may differ after every start.
        identity_test::Environment env(m_hostPort);
        CCloudMetaServer server;
        // The cloud is named directly, so no detection takes place and no descriptor download
        // appears in the expected lists. EXPECT is used so that one failing cloud does not hide
        // the others.
        EXPECT_EQ(server.RequestInstanceId(c.cloud), c.id) << c.cloud;
        EXPECT_EQ(HttpRequests(m_dir), c.requests) << c.cloud;
    }
}

} // namespace
} // namespace tarvo_e2e
