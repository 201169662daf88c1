// Cloud detection and the instance id against the real reference server: the
// descriptor list over HTTPS, detection by a descriptor, the AWS token flow and
// the maker's token read, every metadata host pointed at the server.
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
        if (end == std::string::npos) {
            end = all.size();
        }
        rapidjson::Document line;
        line.Parse(all.c_str() + start, end - start);
        if (line.IsObject() && line.HasMember("method") && line["method"].IsString() &&
            line.HasMember("target") && line["target"].IsString()) {
            seen.push_back(std::string(line["method"].GetString()) + " " +
                           line["target"].GetString());
        }
        start = end + 1;
    }
    return seen;
}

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
        ASSERT_TRUE(m_server->Start({"--http-port", "0", "--cloud", "aws"})) << m_server->Log();
        rapidjson::Document ports;
        ports.Parse(tarvo_test::ReadFile(m_dir + "/ports.json").c_str());
        ASSERT_TRUE(ports.IsObject() && ports.HasMember("http_port") && ports["http_port"].IsInt());
        m_hostPort = "127.0.0.1:" + std::to_string(ports["http_port"].GetInt());
        olm::SetHttpCertFilePath(m_dir + "/root.crt");
    }
    void TearDown() override {
        olm::SetHttpCertFilePath("");
        EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
    }

    tarvo_test::TempDir m_root;
    std::string m_dir;
    std::string m_hostPort;
    std::unique_ptr<CRefServerProcess> m_server;
};

TEST_F(CloudMetaEndToEndTest, DescriptorDetectionAndAwsTokenFlow) {
    identity_test::Environment env(m_hostPort);
    env.FinishFirstLogin();
    CCloudMetaServer server;
    MachineInfo info;
    info.system_manufacturer = "ACME Corp";
    EXPECT_EQ(server.CheckAndGetInstanceId(info, {m_hostPort}), "i-0refserver00001");
    EXPECT_EQ(info.cloud_type, "aws");
    EXPECT_EQ(HttpRequests(m_dir), (std::vector<std::string>{
                                       "GET /download/conf/tarvoMetaInfo.cfg",
                                       "GET /latest/meta-data/instance-id",
                                       "PUT /latest/api/token",
                                       "GET /latest/meta-data/instance-id",
                                   }));
}

TEST_F(CloudMetaEndToEndTest, MakerSerialNumberThroughTheTokenRead) {
    identity_test::Environment env(m_hostPort);
    std::string body;
    ASSERT_TRUE(RequestV2MetaServerData(MetaServerUrl("/latest/meta-data/serial-number"), 5, body));
    EXPECT_EQ(body, "REFSERVER-SN-0001");
}

} // namespace
} // namespace tarvo_e2e
