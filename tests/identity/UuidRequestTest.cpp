// The uuid request against a loopback server that opens it with the server's
// private key: what leaves, what is taken from the answer, and what ends it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "hostutil/StopFlag.h"
#include "identity/IdentityTestEnvironment.h"
#include "identity/VerifyUuid.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "protocol/ProtocolKey.h"
#include "rapidjson/document.h"
#include "support/LogCapture.h"
#include "support/TestRsaKey.h"

namespace {

using namespace std::chrono_literals;
using identity_test::Environment;
using tarvo_test::TestHttpRequest;
using tarvo_test::TestHttpResponse;

// Built on first use and kept for the whole process, so the tests here share one 2048-bit pair:
// the fixture writes out its public half for the client, and OpenRequest opens requests with the
// private half.
tarvo_test::TestRsaKey& ServerKey() {
    static tarvo_test::TestRsaKey key(2048);
    return key;
}

// The document of a uuid request, opened as the server opens it; "" when it does not open.
std::string OpenRequest(const std::string& body) {
    rapidjson::Document envelope;
    envelope.Parse(body.c_str());
    // The order of these tests matters, since HasMember may be called on an object alone. Beyond
    // this outer shape nothing is checked: "key" and "value" inside the envelope have to be
    // strings.
    if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("value")) {
        return "";
    }
    const rapidjson::Value& value = envelope["value"];
    const std::string sealed = olm::CAlgorithmUtil::fromBase64(value["key"].GetString());
    tarvo_test::TestRsaKey::Bytes key;
    // Two layers are opened here: the RSA key unseals the message key, and that key then decrypts
    // the document. An unsealed key of any length but 32 bytes counts as a request that does not
    // open.
    if (!ServerKey().OpenSealed(olm::CStringUtil::str2vec(sealed), key) || key.size() != 32) {
        return "";
    }
    std::string document;
    const std::string data = olm::CAlgorithmUtil::fromBase64(value["value"].GetString());
    olm::GetOpensslInterface()->AesDecryptString(olm::CStringUtil::str2vec(data),
                                                 olm::CStringUtil::vec2str(key), document);
    return document;
}

class UuidRequestTest : public ::testing::Test {
  protected:
    UuidRequestTest()
        : m_server([this](const TestHttpRequest& r) {
              TestHttpResponse response;
              response.body = m_answer;
              response.stall = m_stall;
              if (r.method == "POST") { // the certificate digest comes by GET
                  m_seen.push_back(r.body);
              }
              return response;
          }) {
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(new CGlobalDomainConfig);
        auto* config = new CConfig();
        config->SetValue("machine_name", "uuid-test-host");
        config->SetValue("client_version", "1.2.3");
        CSingleton<CConfig>::SetInstanceForTest(config);
        CVerifyUuid::ResetRegionStateForTest();
        std::filesystem::create_directories(m_env.globalcfg());
        const std::string keyPath = m_env.appDir() + "/conf/server_public.pem";
        ServerKey().WritePublicKeyPem(keyPath);
        olm::GetOpensslInterface()->LoadServerPublicKey(keyPath);
        m_env.SetExtraSettings("h_srv_domain=" + m_server.hostPort() + "\n");
        m_env.FinishFirstLogin();
    }
    ~UuidRequestTest() override {
        m_server.Stop();
        CStopFlag::Clear();
        CProtocolKey::SetRandomSourceForTest(nullptr);
        CSingleton<CConfig>::SetInstanceForTest(nullptr);
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(nullptr);
        olm::RemoveOpensslInterface();
    }
    std::string MachineUuid() {
        std::string uuid;
        CSingleton<CNetWorkConfig>::GetInstance()->GetMachineUuid(uuid);
        return uuid;
    }

    Environment m_env;
    std::string m_answer = "{\"result\":{\"uuid\":\"assigned-1\"}}";
    std::chrono::milliseconds m_stall{0};
    std::vector<std::string> m_seen; // uuid request bodies (one handler thread at a time here)
    tarvo_test::TestHttpServer m_server;
};

TEST_F(UuidRequestTest, TheServerOpensTheRequestAndItsUuidIsTaken) {
    m_env.uuid().vendor = "ignored without dmidecode";
    m_answer = "{\"result\":{\"uuid\":\"assigned-1\",\"tarvo_server_domain\":\"s.test|t.test\"}}";
    // Starts as true, so the false expected below can only come from DoRequestUuid writing it.
    bool reconnect = true;
    ASSERT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
    EXPECT_FALSE(reconnect) << "no region root domain, no domain change";
    ASSERT_EQ(m_seen.size(), 1u);
    const std::string document = OpenRequest(m_seen[0]);
    // Compared as text, so the order of the members and the bare number of "port" count as well as
    // the values. The vendor set at the start of the test has to come out empty.
    EXPECT_EQ(document,
              "{\"uuid\":\"\",\"customuuid\":\"\",\"machine_name\":\"uuid-test-host\","
              "\"machine_info\":{\"system-uuid\":\"\",\"system-serial-number\":\"\","
              "\"system-manufacturer\":\"\",\"vendor\":\"\",\"chassis-asset-tag\":\"\","
              "\"system-version\":\"\",\"cloud-type\":\"\",\"instance-id\":\"\",\"ip\":\"\","
              "\"mac\":\"\",\"port\":0},\"client_version\":\"1.2.3\"}")
        << "without a trusted dmidecode no machine facts and no instance id";
    EXPECT_EQ(MachineUuid(), "assigned-1");
    EXPECT_EQ(CVerifyUuid::ReadUuidFile(), "assigned-1") << "ui_ud written";

    // Two requests never share a message key.
    ASSERT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
    ASSERT_EQ(m_seen.size(), 2u);
    rapidjson::Document a, b;
    a.Parse(m_seen[0].c_str());
    b.Parse(m_seen[1].c_str());
    // The std::string on the left makes this compare the text of the two sealed keys and not two
    // pointers.
    EXPECT_NE(std::string(a["value"]["key"].GetString()), b["value"]["key"].GetString());
}

TEST_F(UuidRequestTest, OnlyAUsableUuidIsTaken) {
    const std::string tooLong(129, 'u');
    for (const std::string& uuid :
         {std::string("a##b"), tooLong, std::string("x\\ny"), std::string("")}) {
        SCOPED_TRACE(uuid);
        CSingleton<CNetWorkConfig>::GetInstance()->SetMachineUuid("");
        m_answer = "{\"result\":{\"uuid\":\"" + uuid + "\"}}";
        bool reconnect = false;
        EXPECT_TRUE(CVerifyUuid::DoRequestUuid(reconnect)) << "a well-formed answer all the same";
        EXPECT_EQ(MachineUuid(), "");
        EXPECT_FALSE(std::filesystem::exists(m_env.globalcfg() + "/ui_ud"));
    }
    {
        m_answer = "{\"result\":{\"uuid\":7}}"; // a uuid of another type is none
        bool reconnect = false;
        EXPECT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
        EXPECT_EQ(MachineUuid(), "");
        EXPECT_FALSE(std::filesystem::exists(m_env.globalcfg() + "/ui_ud"));
    }
    m_answer = "{\"result\":{\"uuid\":\"" + std::string(128, 'u') + "\"}}";
    bool reconnect = false;
    EXPECT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
    EXPECT_EQ(MachineUuid(), std::string(128, 'u'));
}

TEST_F(UuidRequestTest, AnswersWithoutAResultObjectFail) {
    // Four ways to miss the result object: text that is not JSON, a "result" that is a string, an
    // array at the root, and an object without the member.
    for (const char* answer : {"not json", "{\"result\":\"x\"}", "[1]", "{\"other\":{}}"}) {
        SCOPED_TRACE(answer);
        m_answer = answer;
        bool reconnect = false;
        EXPECT_FALSE(CVerifyUuid::DoRequestUuid(reconnect));
        EXPECT_EQ(MachineUuid(), "");
    }
}

TEST_F(UuidRequestTest, AnAnswerOverOneMebibyteIsRefusedWithItsSize) {
    const std::string answer = "{\"result\":{\"uuid\":\"assigned-1\"}}";
    tarvo_test::LogCapture log;
    m_answer = answer + std::string(1024 * 1024 + 1 - answer.size(), ' ');
    bool reconnect = false;
    EXPECT_FALSE(CVerifyUuid::DoRequestUuid(reconnect));
    EXPECT_TRUE(log.Has(2, "uuid answer of 1048577 bytes refused: over 1048576")) << log.All();
    EXPECT_FALSE(log.Has(2, "http parser json faild"));
    EXPECT_EQ(MachineUuid(), "");

    m_answer.pop_back(); // 1 MiB exactly
    EXPECT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
    EXPECT_EQ(MachineUuid(), "assigned-1");
}

TEST_F(UuidRequestTest, NoRequestLeavesWithoutRandomBytes) {
    // A source that returns false plays a failed random generator. The request has to end while
    // its message key is being made, so the server's list stays empty.
    CProtocolKey::SetRandomSourceForTest([](unsigned char*, std::size_t) { return false; });
    tarvo_test::LogCapture log;
    bool reconnect = false;
    EXPECT_FALSE(CVerifyUuid::DoRequestUuid(reconnect));
    EXPECT_TRUE(log.Has(2, "CreateMessageKey fail"));
    EXPECT_TRUE(m_seen.empty());
}

TEST_F(UuidRequestTest, IdentityHttpsSendsTheRequestToAVerifiedServer) {
    const tarvo_test::TestCertificates tls = tarvo_test::TestCertificates::Generate();
    ASSERT_TRUE(tls.valid());
    std::vector<std::string> seen;
    // A second server with its own list. The fixture's plain server keeps running, so a request
    // that fell back to plain HTTP would show up in m_seen.
    tarvo_test::TestHttpServer secure(
        [&](const TestHttpRequest& r) {
            seen.push_back(r.target);
            TestHttpResponse response;
            response.body = "{\"result\":{\"uuid\":\"over-https\"}}";
            return response;
        },
        tls);
    m_env.SetExtraSettings("h_srv_domain=" + secure.hostPort() + "\nidentity_https=1\n");
    const std::string ca = m_env.appDir() + "/conf/root.crt";
    ASSERT_TRUE(tls.writeCaFile(ca));
    bool reconnect = false;
    EXPECT_FALSE(CVerifyUuid::DoRequestUuid(reconnect)) << "unverifiable without the CA";
    // The CA path is the one thing changed between the two calls, so the verification of the
    // server decides the outcome. It is a global setting and is cleared again after the request.
    olm::SetHttpCertFilePath(ca);
    EXPECT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
    olm::SetHttpCertFilePath("");
    EXPECT_EQ(MachineUuid(), "over-https");
    // One entry although two requests were tried: the first was given up before it reached the
    // handler.
    EXPECT_EQ(seen, std::vector<std::string>{"/uuidRequest"});
    EXPECT_TRUE(m_seen.empty()) << "nothing went to the plain server";
}

// The machine's description goes to the configured domains in order until one
// answers, never to a CDN domain; the one that answered is cached. A first login
// waits 8 s for each, a later request 10 s.
TEST_F(UuidRequestTest, TheDomainWalkSkipsCdnDomainsAndCachesTheDomainThatAnswered) {
    identity_test::RecordingHttp http;
    const std::string first = "127.0.0.1:1", cdn = "127.0.0.3:2", answering = "127.0.0.2:3",
                      after = "127.0.0.1:4";
    auto posts = [&http] {
        std::vector<std::string> seen;
        for (const std::string& call : http.Seen()) {
            if (call.rfind("POST ", 0) == 0) {
                seen.push_back(call);
            }
        }
        return seen;
    };
    auto url = [](const std::string& domain) { return "http://" + domain + "/uuidRequest"; };
    m_env.SetExtraSettings("h_srv_domain=" + first + "|" + cdn + "|" + answering + "|" + after +
                           "\ncdn_marker=127.0.0.3\n");
    http.Route("POST " + url(answering), m_answer);
    http.Route("POST " + url(cdn), m_answer);
    for (const bool firstLogin : {true, false}) {
        SCOPED_TRACE(firstLogin ? "first login" : "later");
        http.Clear();
        m_env.WriteHistory("{}");
        ASSERT_TRUE(m_env.history().IsFirstLogin());
        if (!firstLogin) {
            m_env.FinishFirstLogin();
        }
        const std::string limit = firstLogin ? " 8000" : " 10000";
        bool reconnect = false;
        ASSERT_TRUE(CVerifyUuid::DoRequestUuid(reconnect));
        EXPECT_EQ(posts(), (std::vector<std::string>{"POST " + url(first) + limit,
                                                     "POST " + url(answering) + limit}));
        EXPECT_EQ(MachineUuid(), "assigned-1");
        if (firstLogin) { // the cache is read only during the first login
            EXPECT_EQ(m_env.history().GetHttpPostDomain(), answering);
        }
    }

    // With only a CDN domain left to answer, nothing is posted to it.
    m_env.SetExtraSettings("h_srv_domain=" + first + "|" + cdn + "\ncdn_marker=127.0.0.3\n");
    http.Clear();
    m_env.WriteHistory("{}");
    bool reconnect = false;
    EXPECT_FALSE(CVerifyUuid::DoRequestUuid(reconnect));
    EXPECT_EQ(posts(), std::vector<std::string>{"POST " + url(first) + " 8000"});
    EXPECT_EQ(m_env.history().GetHttpPostDomain(), "");
}

TEST_F(UuidRequestTest, TheStopFlagEndsARequestInProgress) {
    // The times are chosen to tell the causes apart: the flag is raised after 300 ms, the
    // request's own limit is 10 s and the stall lasts 60 s. A return within 3 s can therefore only
    // be due to the flag.
    m_stall = 60s; // the server never answers within the request's time limit
    std::thread stopper([] {
        std::this_thread::sleep_for(300ms);
        CStopFlag::Raise();
    });
    const auto begin = std::chrono::steady_clock::now();
    bool reconnect = false;
    EXPECT_FALSE(CVerifyUuid::DoRequestUuid(reconnect));
    // Needed before the thread object is destroyed, as destroying a joinable std::thread ends the
    // process. It also ensures that the flag has been raised before the fixture clears it.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s)
        << "ended by the stop flag, not by the 10 s time limit";
}

} // namespace
