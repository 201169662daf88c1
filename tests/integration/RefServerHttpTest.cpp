// tarvo-refserver's HTTP and HTTPS side against the runtime's own libcurl
// clients (the shared HTTP client and CHttpUtil), https verified against the
// server's root certificate, on 127.0.0.1.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/RapidJson.h"
#include "integration/RefServerKeyPair.h"
#include "integration/RefServerProcess.h"
#include "olm/AlgorithmUtil.h"
#include "olm/HttpInstance.h"
#include "olm/HttpUtil.h"
#include "olm/OpensslInterface.h"
#include "support/DefaultKey.h"
#include "support/LoopbackListener.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

using tarvo_test::kDefaultKey;

// The result may hold a parse error; callers check for one or go through Member, which accepts a
// value that is not an object.
rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

// One raw connection to the HTTP port, for what a libcurl client never sends.
class RawClient {
  public:
    explicit RawClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = tarvo_test::LoopbackAddress(port);
        m_bConnected =
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_bConnected; }
    void Send(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the server closes (bounded).
    std::string ReadToClose(std::chrono::milliseconds wait = 5s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int m_fd = -1;
    bool m_bConnected = false;
};

class RefServerHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = m_root.path() + "/server";
        // Done before any start, so the first run already finds the key pair in its directory.
        ASSERT_TRUE(CRefServerKeyPair::InstallInto(m_dir));
        m_server = std::make_unique<CRefServerProcess>(m_dir);
    }

    void TearDown() override {
        EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
        // The certificate path and the crypto interface with its loaded key belong to the whole
        // process, so they are reset to keep one test from influencing the next.
        olm::SetHttpCertFilePath("");
        olm::RemoveOpensslInterface();
    }

    void StartServer(const std::vector<std::string>& extra = {}) {
        // Ends an earlier run first, which is what lets a test call this several times with
        // different options.
        m_server->Stop();
        std::vector<std::string> args = {"--http-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_server->Start(args)) << m_server->Log();
        const rapidjson::Document ports = ParseJson(ReadFile(m_dir + "/ports.json"));
        ASSERT_TRUE(ports.IsObject() && ports.HasMember("http_port") && ports["http_port"].IsInt());
        // With port 0 the number can differ on each start, so a URL has to be built after the call
        // and not kept across it.
        m_nHttpPort = ports["http_port"].GetInt();
        ASSERT_GT(m_nHttpPort, 0);
        // This serves the shared client only. Requests made through Call name the same certificate
        // themselves.
        olm::SetHttpCertFilePath(m_dir + "/root.crt");
    }

    std::string Url(const char* scheme, const std::string& path) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_nHttpPort) + path;
    }

    // The records of DIR/http.jsonl for one path, in order.
    std::vector<std::string> RecordsFor(const std::string& path) const {
        std::vector<std::string> lines;
        const std::string all = ReadFile(m_dir + "/http.jsonl");
        std::size_t start = 0;
        while (start < all.size()) {
            const std::size_t end = all.find('\n', start);
            const std::string line = all.substr(start, end - start);
            if (FindStringMember(ParseJson(line), "target").value_or("").rfind(path, 0) == 0) {
                lines.push_back(line);
            }
            start = end == std::string::npos ? all.size() : end + 1;
        }
        return lines;
    }

    // A request of the runtime's CHttpUtil trusting the server's root.
    olm::HttpUtilInfo Call(const char* method, const std::string& url,
                           const std::vector<std::string>& headers = {}, int timeoutMs = 5000) {
        olm::HttpUtilInfo info(url, timeoutMs, "", "");
        info.vecHeaders = headers;
        olm::CHttpUtil http;
        http.SetCaFile(m_dir + "/root.crt");
        const std::string verb = method;
        // Any verb other than PUT and POST is sent as GET. The outcome is left in `info`, where
        // callers read the status, the curl code and the body.
        verb == "PUT" ? http.Put(info) : verb == "POST" ? http.Post(info) : http.Get(info);
        return info;
    }

    // The uuid request body as the agent builds it: the document under a fresh
    // message key, the key sealed for the server.
    static std::string UuidRequestBody(const std::string& document,
                                       const std::string& sealFor = std::string()) {
        // These 32 characters are used twice, sealed with the server's public key and as the AES
        // key for the document. Both uses must have the same bytes, or the server could not open
        // the document.
        const std::string key = "0123456789abcdefghijklmnopqrstuv";
        olm::IOpensslInterface* openssl = olm::GetOpensslInterface();
        std::vector<unsigned char> sealedKey, encrypted;
        // Loading replaces the key in the shared interface, and it stays loaded for later calls.
        // With an empty `sealFor` the key loaded before is used.
        if (!sealFor.empty()) {
            openssl->LoadServerPublicKey(sealFor);
        }
        EXPECT_TRUE(
            openssl->SealForServer(std::vector<unsigned char>(key.begin(), key.end()), sealedKey));
        EXPECT_TRUE(openssl->AesEncryptString(document, key, encrypted));
        return "{\"version\":\"1\",\"value\":{\"key\":\"" +
               olm::CAlgorithmUtil::toBase64(sealedKey) + "\",\"value\":\"" +
               olm::CAlgorithmUtil::toBase64(encrypted) + "\"}}";
    }

    static std::string Document(const std::string& biosUuid,
                                const std::string& customUuid = std::string()) {
        return "{\"uuid\":\"" + biosUuid + "\",\"customuuid\":\"" + customUuid +
               "\",\"machine_name\":\"host-1\",\"machine_info\":{"
               "\"system-uuid\":\"" +
               biosUuid +
               "\",\"system-serial-number\":\"SN1\",\"system-manufacturer\":\"Maker\","
               "\"vendor\":\"Vendor\",\"chassis-asset-tag\":\"\",\"system-version\":\"1\","
               "\"cloud-type\":\"\",\"instance-id\":\"\",\"ip\":\"127.0.0.1\",\"mac\":\"\","
               "\"port\":0},\"client_version\":\"1.0.0\"}";
    }

    // The uuid the server answers for `document`; "" when it refuses.
    std::string AskUuid(const std::string& document, std::string* answer = nullptr,
                        const char* scheme = "http") {
        std::string response;
        if (!olm::GetHttpInstance()->PostData(
                Url(scheme, "/uuidRequest"),
                UuidRequestBody(document, m_dir + "/server_public.pem"), response, 5000, 0, 0)) {
            return std::string();
        }
        if (answer != nullptr) {
            *answer = response;
        }
        const rapidjson::Document doc = ParseJson(response);
        return doc.IsObject() && doc.HasMember("result")
                   ? FindStringMember(doc["result"], "uuid").value_or("")
                   : std::string();
    }

    tarvo_test::TempDir m_root;
    std::string m_dir;
    std::unique_ptr<CRefServerProcess> m_server;
    int m_nHttpPort = 0;
};

// One port, both schemes; https verifies against DIR/root.crt and against
// nothing else; the certificate download is that file; ports.json names the
// port and a restart takes it again.
TEST_F(RefServerHttpTest, ServesHttpAndHttpsOnOnePortVerifiedAgainstItsRoot) {
    StartServer();
    const std::string root = ReadFile(m_dir + "/root.crt");
    ASSERT_NE(root.find("BEGIN CERTIFICATE"), std::string::npos);
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        std::string body;
        ASSERT_TRUE(
            olm::GetHttpInstance()->HttpGet(Url(scheme, "/download/cert/root"), body, 5000, 0));
        EXPECT_EQ(body, root);
    }
    const std::vector<std::string> records = RecordsFor("/download/cert/root");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(FindStringMember(ParseJson(records[1]), "scheme").value_or(""), "https");

    olm::HttpUtilInfo untrusted(Url("https", "/download/cert/root"), 5000, "", "");
    EXPECT_FALSE(olm::CHttpUtil().Get(untrusted)) << "the system store does not know the root";
    EXPECT_EQ(untrusted.nCurlCode, 60);
    EXPECT_EQ(
        Call("GET", "https://localhost:" + std::to_string(m_nHttpPort) + "/nowhere").nHttpCode, 404)
        << "the server certificate names localhost too";

    // The port of the last run, unless told otherwise.
    const int port = m_nHttpPort;
    m_server->Stop();
    CChildProcess again;
    ASSERT_TRUE(again.Start({Bin("tarvo-refserver"), "--dir", m_dir, "--tcp-port", "0"},
                            m_dir + ".2.out", m_dir + ".2.err"));
    std::string body;
    EXPECT_TRUE(WaitFor(
        [&] {
            return olm::GetHttpInstance()->HttpGet(Url("https", "/download/cert/root"), body, 2000,
                                                   0);
        },
        30s))
        << "listening on " << port << " again";
    EXPECT_EQ(body, root) << "the root certificate is kept across runs";
    EXPECT_EQ(again.Stop(), 0);
    StartServer();
}

// The descriptor list opens the way the agent opens it: Base64, then AES-GCM
// under the default key with one NUL after it.
TEST_F(RefServerHttpTest, DescriptorListIsSealedUnderTheDefaultKey) {
    StartServer();
    std::string body;
    EXPECT_FALSE(olm::GetHttpInstance()->HttpGet(Url("https", "/download/conf/tarvoMetaInfo.cfg"),
                                                 body, 5000, 0))
        << "no descriptors.json: not found";
    const std::string descriptors =
        "{\"linux\":[{\"cloud_type\":\"acme\",\"match_type\":\"vendor\",\"match_value\":\"acme\","
        "\"url\":\"http://127.0.0.1/id\",\"method\":\"GET\",\"headers\":[],\"body\":\"\","
        "\"res_id_fetch_type\":\"RAW\",\"json_xpath\":\"\"}]}";
    // Written while the server runs, and the next request must deliver it, so the file is looked
    // up without a restart.
    ASSERT_TRUE(tarvo_test::WriteFile(m_dir + "/descriptors.json", descriptors));
    ASSERT_TRUE(olm::GetHttpInstance()->HttpGet(Url("https", "/download/conf/tarvoMetaInfo.cfg"),
                                                body, 5000, 0));
    std::string plain;
    // The NUL is built as a string of length 1, because appending the literal "\0" would stop at
    // its terminator and add nothing. Without this byte the key would be a different one.
    ASSERT_TRUE(olm::CAlgorithmUtil::xxAesDecrypt(std::string(kDefaultKey) + std::string(1, '\0'),
                                                  olm::CAlgorithmUtil::fromBase64(body), plain));
    EXPECT_EQ(plain, descriptors);
}

// The published digest opens with the server's public key to the MD5 of the
// certificate the server hands out.
TEST_F(RefServerHttpTest, RootDigestIsSealedByTheServerKey) {
    StartServer();
    std::string sealed, certificate;
    ASSERT_TRUE(
        olm::GetHttpInstance()->HttpGet(Url("http", "/download/cert/root.md5"), sealed, 5000, 0));
    ASSERT_TRUE(
        olm::GetHttpInstance()->HttpGet(Url("http", "/download/cert/root"), certificate, 5000, 0));
    // The digest travels in the opposite direction to the uuid request: the server seals with its
    // private key and the public key opens it.
    ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(m_dir + "/server_public.pem"));
    const std::string decoded = olm::CAlgorithmUtil::fromBase64(sealed);
    std::vector<unsigned char> opened;
    ASSERT_TRUE(olm::GetOpensslInterface()->OpenFromServer(
        std::vector<unsigned char>(decoded.begin(), decoded.end()), opened));
    // The sealed content is the digest as hexadecimal text and not the 16 raw bytes, so the
    // computed MD5 is turned into hex before the comparison.
    EXPECT_EQ(std::string(opened.begin(), opened.end()),
              olm::CAlgorithmUtil::toHex(olm::CAlgorithmUtil::GetBufferMD5(certificate)));
}

// The uuid request is opened with the server's private key, checked, recorded
// with its document, and answered with one uuid per BIOS uuid for good.
TEST_F(RefServerHttpTest, UuidRequestIsOpenedCheckedAndAnsweredWithAStableUuid) {
    StartServer(
        {"--region-update-domains", "u1.test|u2.test", "--region-server-domains", "s1.test"});
    std::string answer;
    const std::string first = AskUuid(Document("bios-a"), &answer);
    ASSERT_EQ(first.size(), 36u) << answer;
    const rapidjson::Document parsed = ParseJson(answer);
    EXPECT_EQ(FindStringMember(parsed["result"], "tarvo_update_domain").value_or(""),
              "u1.test|u2.test");
    EXPECT_EQ(FindStringMember(parsed["result"], "tarvo_server_domain").value_or(""), "s1.test");
    EXPECT_EQ(AskUuid(Document("bios-a")), first);
    EXPECT_EQ(AskUuid(Document("bios-a"), nullptr, "https"), first) << "the same over https";
    const std::string other = AskUuid(Document("bios-b"));
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, first);

    std::vector<std::string> records = RecordsFor("/uuidRequest");
    ASSERT_EQ(records.size(), 4u);
    const rapidjson::Document record = ParseJson(records[0]);
    EXPECT_EQ(FindStringMember(record, "document").value_or(""), Document("bios-a"));
    EXPECT_EQ(FindStringMember(record, "error").value_or(""), "");

    // A document out of shape is answered, and what is wrong is recorded.
    const std::string disordered =
        "{\"customuuid\":\"\",\"uuid\":\"bios-c\",\"machine_name\":\"h\",\"machine_info\":{},"
        "\"client_version\":\"1\"}";
    EXPECT_FALSE(AskUuid(disordered).empty());
    records = RecordsFor("/uuidRequest");
    EXPECT_NE(FindStringMember(ParseJson(records.back()), "error")
                  .value_or("")
                  .find("document members are"),
              std::string::npos)
        << records.back();

    // A key sealed for another server opens to nothing: refused, and recorded.
    tarvo_test::TestRsaKey stranger;
    ASSERT_TRUE(stranger.WritePublicKeyPem(m_root.file("stranger.pem")));
    std::string response;
    EXPECT_FALSE(olm::GetHttpInstance()->PostData(
        Url("http", "/uuidRequest"),
        UuidRequestBody(Document("bios-a"), m_root.file("stranger.pem")), response, 5000, 0, 0));
    records = RecordsFor("/uuidRequest");
    EXPECT_NE(
        FindStringMember(ParseJson(records.back()), "error").value_or("").find("does not open"),
        std::string::npos);

    // Without the region options the answer holds the uuid alone; after a
    // restart the machine keeps its uuid.
    StartServer();
    EXPECT_EQ(AskUuid(Document("bios-a"), &answer), first);
    EXPECT_EQ(answer, "{\"result\":{\"uuid\":\"" + first + "\"}}");
}

// Without a BIOS uuid a machine sends the uuid it was given last: it keeps it,
// also across a restart, and the store does not grow with its requests.
TEST_F(RefServerHttpTest, AMachineWithoutABiosUuidKeepsTheUuidItWasGiven) {
    StartServer();
    const std::string given = AskUuid(Document(""));
    ASSERT_EQ(given.size(), 36u);
    EXPECT_EQ(AskUuid(Document("", given)), given);
    StartServer();
    EXPECT_EQ(AskUuid(Document("", given)), given);
    // A custom uuid of the agent's own is still only a key.
    const std::string keyed = AskUuid(Document("", "inet-own"));
    EXPECT_EQ(keyed.size(), 36u);
    EXPECT_NE(keyed, "inet-own");
    EXPECT_EQ(AskUuid(Document("", "inet-own")), keyed);
    const rapidjson::Document store = ParseJson(ReadFile(m_dir + "/uuids.json"));
    ASSERT_TRUE(store.IsObject());
    EXPECT_EQ(store.MemberCount(), 2u) << "one entry per machine";
}

// Every vendor's metadata path with the header it needs, AWS's token flow and
// the maker's service beside each vendor.
TEST_F(RefServerHttpTest, MetadataServicesOfEachCloud) {
    // One request and its expected answer. The steps of a case run in order against the same
    // server, because a token from one step is used by those after it.
    struct Step {
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        int status;
        std::string body; // "" with 200: any non-empty body; "TOKEN": keep it for later steps
    };
    struct Case {
        std::vector<std::string> options;
        std::vector<Step> steps;
    };
    const std::string id = "i-0refserver00001";
    const std::string huaweiId = "5d1e6a6c-3b8f-4f55-9c1e-2a7b8c9d0e1f";
    // Where a vendor needs a header, a request without it comes first and must be refused with
    // that vendor's status: 400 for azure, 403 for google, 401 for aws. The two extra aws cases
    // cover a token that is not required and a token service that answers with nothing. The zvm
    // case also asks for an aws-style path, which must give 404.
    const std::vector<Case> cases = {
        {{"--cloud", "huawei"},
         {{"GET", "/openstack/latest/meta_data.json", {}, 200, "{\"uuid\":\"" + huaweiId}}},
        {{"--cloud", "tencent", "--instance-id", "ins-7"},
         {{"GET", "/latest/meta-data/instance-id", {}, 200, "ins-7"}}},
        {{"--cloud", "volcengine"}, {{"GET", "/latest/instance_id", {}, 200, id}}},
        {{"--cloud", "azure"},
         {{"GET",
           "/metadata/instance/compute/vmId?api-version=2021-12-13&format=text",
           {},
           400,
           ""},
          {"GET",
           "/metadata/instance/compute/vmId?api-version=2021-12-13&format=text",
           {"Metadata:true"},
           200,
           id}}},
        {{"--cloud", "google"},
         {{"GET", "/computeMetadata/v1/instance/id", {}, 403, ""},
          {"GET", "/computeMetadata/v1/instance/id", {"Metadata-Flavor: Google"}, 200, id}}},
        {{"--cloud", "aws"},
         {{"GET", "/latest/meta-data/instance-id", {}, 401, ""},
          {"PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 600"}, 200, "TOKEN"},
          {"GET", "/latest/meta-data/instance-id", {"X-aws-ec2-metadata-token: wrong"}, 401, ""},
          {"GET", "/latest/meta-data/instance-id", {"X-aws-ec2-metadata-token: TOKEN"}, 200, id}}},
        {{"--cloud", "aws", "--aws-token", "optional"},
         {{"GET", "/latest/meta-data/instance-id", {}, 200, id}}},
        {{"--cloud", "aws", "--aws-token", "empty"},
         {{"PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 600"}, 200, "-"}}},
        {{"--cloud", "zvm", "--meta-serial", "SN-42", "--meta-root-domain", "region.test"},
         {{"GET", "/latest/meta-data/instance-id", {}, 404, ""},
          {"PUT",
           "/latest/api/token",
           {"X-orvcld-zvm-metadata-token-ttl-seconds: 600"},
           200,
           "TOKEN"},
          {"GET",
           "/latest/meta-data/serial-number",
           {"X-orvcld-zvm-metadata-token: TOKEN"},
           200,
           "SN-42"},
          {"GET", "/latest/meta-data/serial-number", {"X-orvcld-zvm-metadata-token: old"}, 401, ""},
          {"GET",
           "/2016-01-01/global-config",
           {},
           200,
           "{\"tarvo\":{\"intranet-domain\":\"region.test\"}}"}}},
    };
    for (const Case& c : cases) {
        // Index 1 is the cloud's name, so a case needs at least two options.
        SCOPED_TRACE(c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
        StartServer(c.options);
        std::string token;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string(step.method) + " " + step.path);
            std::vector<std::string> headers = step.headers;
            for (std::string& header : headers) {
                // The search is case-sensitive, so "token" inside a header name is left alone. In
                // "X-aws-ec2-metadata-token: TOKEN" only the value is replaced by the token kept
                // from the earlier step.
                const std::size_t at = header.find("TOKEN");
                if (at != std::string::npos) {
                    header.replace(at, 5, token);
                }
            }
            const olm::HttpUtilInfo info = Call(step.method, Url("http", step.path), headers);
            EXPECT_EQ(info.nHttpCode, step.status) << info.strResponse;
            if (step.body == "TOKEN") {
                token = info.strResponse;
                EXPECT_FALSE(token.empty());
            } else if (step.body == "-") {
                // The mark "-" demands an empty answer, which the prefix comparison below could
                // not express.
                EXPECT_EQ(info.strResponse, "");
            } else if (step.status == 200) {
                // A prefix is enough, so the huawei case can name just the start of a JSON
                // document, up to its uuid.
                EXPECT_EQ(info.strResponse.rfind(step.body, 0), 0u) << info.strResponse;
            }
        }
    }
    // Without --cloud no metadata path is served.
    StartServer();
    // The same path answered 200 under zvm, so the 404 comes from the missing option.
    EXPECT_EQ(Call("GET", Url("http", "/latest/meta-data/serial-number")).nHttpCode, 404);
}

// What a client sends is bounded; a silent client is cut off in time and
// holds up no other request.
TEST_F(RefServerHttpTest, RequestsAreBoundedAndServedSideBySide) {
    StartServer({"--http-request-ms", "2000"});
    RawClient silent(m_nHttpPort);
    RawClient partial(m_nHttpPort);
    ASSERT_TRUE(silent.connected() && partial.connected());
    // The blank line that ends the headers is left out, so the server keeps waiting for the rest
    // of this request.
    partial.Send("GET /download/cert/root HTTP/1.1\r\nHost: x\r\n");
    std::string body;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        olm::GetHttpInstance()->HttpGet(Url("https", "/download/cert/root"), body, 5000, 0));
    // The limit lies below the 2000 ms after which idle clients are cut off, so the request cannot
    // have waited for either of them to be dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms) << "served beside the others";
    // A client that has begun a request is told 408 before the close. The default wait of 5 s
    // leaves room for the 2 s limit to pass.
    EXPECT_EQ(partial.ReadToClose().rfind("HTTP/1.1 408", 0), 0u);
    EXPECT_EQ(silent.ReadToClose(), "") << "closed without a word";

    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    // Each request breaks one limit or rule. The large body declares 2000000 bytes but sends one,
    // so 413 must be decided from Content-Length without waiting for the data. The 70 headers are
    // short, so it is their number that brings 431 there, not their size.
    const Case cases[] = {
        {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "414"},
        {"a large header section",
         "GET / HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", "431"},
        {"too many headers",
         [] {
             std::string r = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 70; ++i) {
                 r += "X-" + std::to_string(i) + ": v\r\n";
             }
             return r + "\r\n";
         }(),
         "431"},
        {"a large body", "POST /uuidRequest HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n{", "413"},
        {"a chunked body", "POST /uuidRequest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "501"},
        {"a header with a line feed in it", "GET / HTTP/1.1\r\nX-A: a\nb\r\n\r\n", "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(m_nHttpPort);
        client.Send(c.request);
        // "HTTP/1.1 " has 9 characters and the status 3, so the first 12 hold both and leave out
        // the reason phrase.
        EXPECT_EQ(client.ReadToClose().substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    }
}

// The HTTP faults as a client meets them; a path and a count narrow them.
TEST_F(RefServerHttpTest, HttpFaultModesShowToTheClient) {
    struct Case {
        const char* mode;
        bool ok;
        int curlCode; // -1: not checked
        std::size_t minBody;
    };
    const Case cases[] = {
        {"status500", false, -1, 0}, {"timeout", false, 28, 0},  {"truncated", false, 18, 0},
        {"not-json", true, 0, 1},    {"oversize", false, 23, 0}, {"drip", false, 28, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StartServer({"--http-fault", c.mode});
        const olm::HttpUtilInfo info = Call("GET", Url("http", "/download/cert/root"), {}, 1500);
        EXPECT_EQ(info.nHttpCode == 200 && info.nCurlCode == 0, c.ok) << info.nCurlCode;
        if (c.curlCode >= 0) {
            EXPECT_EQ(info.nCurlCode, c.curlCode);
        }
        if (std::string(c.mode) == "status500") {
            EXPECT_EQ(info.nHttpCode, 500);
        }
        EXPECT_GE(info.strResponse.size(), c.minBody);
        if (std::string(c.mode) == "not-json") {
            EXPECT_TRUE(ParseJson(info.strResponse).HasParseError());
        }
        const std::vector<std::string> records = RecordsFor("/download/cert/root");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(FindStringMember(ParseJson(records.back()), "fault").value_or(""), c.mode);
    }
    // A connection held by a fault does not hold up the server's stop.
    StartServer({"--http-fault", "timeout"});
    const std::size_t before = RecordsFor("/download/cert/root").size();
    RawClient held(m_nHttpPort);
    held.Send("GET /download/cert/root HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(
        WaitFor([&] { return RecordsFor("/download/cert/root").size() == before + 1; }, 5s));
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(m_server->Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);

    StartServer({"--http-fault", "status500", "--http-fault-count", "1", "--http-fault-path",
                 "/download/cert/root.md5"});
    EXPECT_EQ(Call("GET", Url("http", "/download/cert/root")).nHttpCode, 200) << "another path";
    EXPECT_EQ(Call("GET", Url("http", "/download/cert/root.md5")).nHttpCode, 500);
    EXPECT_EQ(Call("GET", Url("http", "/download/cert/root.md5")).nHttpCode, 200) << "count spent";

    // Switched at run time, like the TCP faults.
    ASSERT_EQ(RunToEnd({Bin("tarvo-refserver"), "fault", "--dir", m_dir, "--http-mode", "not-json",
                        "--path", "/download/cert/root"},
                       m_dir + ".f.out", m_dir + ".f.err"),
              0)
        << ReadFile(m_dir + ".f.err");
    EXPECT_EQ(Call("GET", Url("http", "/download/cert/root")).strResponse.rfind("<html>", 0), 0u);
    ASSERT_EQ(RunToEnd({Bin("tarvo-refserver"), "fault", "--dir", m_dir, "--http-mode", "none"},
                       m_dir + ".f.out", m_dir + ".f.err"),
              0);
    EXPECT_EQ(Call("GET", Url("http", "/download/cert/root")).strResponse,
              ReadFile(m_dir + "/root.crt"));
}

} // namespace
} // namespace tarvo_e2e
