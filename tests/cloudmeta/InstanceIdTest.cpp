#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cloudmeta/CloudMetaServer.h"
#include "identity/IdentityTestEnvironment.h"
#include "olm/AlgorithmUtil.h"
#include "olm/HttpInstance.h"
#include "support/DefaultKey.h"
#include "support/LogCapture.h"

namespace {

using identity_test::Environment;
using identity_test::MetaService;

const std::string kKey = tarvo_test::kDefaultKey;
// 64-bit because the multiples used below outgrow 32 bits: 400 days are 34560000000 ms.
constexpr int64_t kDayMs = 86400LL * 1000;

// Presets the cloud type, so a test can aim at one provider without supplying machine facts for
// the detection.
MachineInfo OfCloud(const std::string& cloud) {
    MachineInfo info;
    info.cloud_type = cloud;
    return info;
}

// The requests the service saw since `from`.
std::vector<std::string> SeenSince(MetaService& meta, std::size_t from) {
    // `from` is a request count taken earlier and used here as an index, so it must not exceed the
    // number of requests seen by now.
    std::vector<std::string> seen = meta.Seen();
    return std::vector<std::string>(seen.begin() + static_cast<long>(from), seen.end());
}

class InstanceIdTest : public ::testing::Test {
  protected:
    // Members are initialized in declaration order, and the environment needs the address of a
    // service that already exists.
    MetaService meta;
    Environment env{meta.hostPort()};
};

TEST_F(InstanceIdTest, BuiltInCloudsAskTheirOwnEndpoints) {
    const struct {
        const char* cloud;
        const char* request; // method and target
        const char* header;  // "name: value" the request must carry, or ""
        int status;
        std::string body;
        std::string id;
        const char* failureLog;
    } cases[] = {
        {"huawei", "GET /openstack/latest/meta_data.json", "", 200, R"({"uuid":"hw-1"})", "hw-1",
         nullptr},
        {"huawei", "GET /openstack/latest/meta_data.json", "", 200, R"([{"uuid":"hw-1"}])", "",
         nullptr},
        {"huawei", "GET /openstack/latest/meta_data.json", "", 200, R"({"uuid":{}})", "", nullptr},
        {"tencent", "GET /latest/meta-data/instance-id", "", 200, "ins-1", "ins-1", nullptr},
        {"tencent", "GET /latest/meta-data/instance-id", "", 404, "ins-1", "",
         "get meta data fail from http://"},
        {"tencent", "GET /latest/meta-data/instance-id", "", 200, "", "",
         "get meta data fail from http://"},
        {"volcengine", "GET /latest/instance_id", "", 200, "i-volc", "i-volc", nullptr},
        {"azure", "GET /metadata/instance/compute/vmId?api-version=2021-12-13&format=text",
         "Metadata: true", 200, "vm-1", "vm-1", nullptr},
        {"azure", "GET /metadata/instance/compute/vmId?api-version=2021-12-13&format=text",
         "Metadata: true", 500, "", "", "request instance id fail for http://"},
        {"google", "GET /computeMetadata/v1/instance/id", "Metadata-Flavor: Google", 200, "123",
         "123", nullptr},
        // White space around an id is no part of it; the size rule applies after it.
        {"volcengine", "GET /latest/instance_id", "", 200, "i-volc\n", "i-volc", nullptr},
        {"tencent", "GET /latest/meta-data/instance-id", "", 200, " \tins-1\r\n", "ins-1", nullptr},
        {"huawei", "GET /openstack/latest/meta_data.json", "", 200, R"({"uuid":"hw-1\n"})", "hw-1",
         nullptr},
        {"google", "GET /computeMetadata/v1/instance/id", "Metadata-Flavor: Google", 200,
         std::string(256, '7') + "\n", std::string(256, '7'), nullptr},
        {"volcengine", "GET /latest/instance_id", "", 200, " \r\n", "", nullptr},
        // What no instance id looks like: a captive portal's page, a line inside.
        {"tencent", "GET /latest/meta-data/instance-id", "", 200, std::string(20000, 'p'), "",
         "instance id of tencent refused: 20000 bytes"},
        {"volcengine", "GET /latest/instance_id", "", 200, "i-vo\nlc\n", "",
         "instance id of volcengine refused: 7 bytes"},
        {"google", "GET /computeMetadata/v1/instance/id", "Metadata-Flavor: Google", 200,
         std::string(257, '7'), "", "refused"},
    };
    for (const auto& c : cases) {
        meta.Clear();
        const std::string request = c.request;
        meta.Route(request, c.status, c.body);
        if (*c.header) {
            const std::string header = c.header;
            const auto colon = header.find(':');
            meta.RequireHeader(request, header.substr(0, colon), header.substr(colon + 2));
        }
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        CCloudMetaServer server;
        EXPECT_EQ(server.RequestInstanceId(c.cloud), c.id) << c.cloud << " " << c.body.size();
        EXPECT_EQ(SeenSince(meta, before), std::vector<std::string>{request}) << c.cloud;
        if (c.failureLog != nullptr) {
            EXPECT_TRUE(log.Has(3, c.failureLog)) << c.cloud << "\n" << log.All();
        } else {
            EXPECT_EQ(log.Count(), 0u) << log.All();
        }
    }
}

TEST_F(InstanceIdTest, AwsTriesWithoutTokenFirst) {
    const std::string idPath = "GET /latest/meta-data/instance-id";
    const std::string tokenPath = "PUT /latest/api/token";
    {
        meta.Route(idPath, 200, "i-plain");
        // The token route would answer, so its absence from the seen requests shows that a plain
        // success ends the lookup.
        meta.Route(tokenPath, 200, "tok");
        EXPECT_EQ(RequestInstanceIdForAws(), "i-plain");
        EXPECT_EQ(meta.Seen(), std::vector<std::string>{idPath});
    }
    {
        meta.Clear();
        meta.Route(idPath, 200, "i-tok");
        // The id route now insists on the token header. The first plain request gets a 401, the
        // PUT fetches the token, and the repeated GET carries it, which gives the three requests
        // expected below.
        meta.RequireHeader(idPath, "X-aws-ec2-metadata-token", "AQAEAsecretTOKEN");
        meta.Route(tokenPath, 200, "AQAEAsecretTOKEN");
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        EXPECT_EQ(RequestInstanceIdForAws(), "i-tok");
        EXPECT_EQ(SeenSince(meta, before), (std::vector<std::string>{idPath, tokenPath, idPath}));
        const auto requests = meta.server().requests();
        // Index before + 1 is the PUT, the second of the three requests. The token is asked for
        // with a lifetime of 600 seconds.
        EXPECT_EQ(requests[before + 1].header("X-aws-ec2-metadata-token-ttl-seconds"), "600");
        EXPECT_TRUE(log.Has(4, "request aws token success"));
        EXPECT_TRUE(log.Has(3, "get aws instance id fail, http code is 401"));
        // Searches for the tail of the token rather than the whole, so logging a shortened form
        // that keeps the end would fail as well.
        EXPECT_EQ(log.All().find("secretTOKEN"), std::string::npos);
    }
    // Three answers that give no usable token: an empty body with status 200, a body with status
    // 403, and a body with a line break, which would add a header line of its own if it were sent
    // back as a header value.
    for (const auto& [status, token, logged] :
         {std::make_tuple(200, std::string(),
                          "get aws token fail, http code is 200, curl code is 0"),
          std::make_tuple(403, std::string("tok"), "get aws token fail, http code is 403"),
          std::make_tuple(200, std::string("a\r\nX-Evil: 1"), "get aws token fail")}) {
        meta.Clear();
        meta.Route(idPath, 200, "i-tok");
        // No token served here has this value, so the plain request fails and the token step is
        // reached.
        meta.RequireHeader(idPath, "X-aws-ec2-metadata-token", "never");
        meta.Route(tokenPath, status, token);
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        EXPECT_EQ(RequestInstanceIdForAws(), "");
        EXPECT_TRUE(log.Has(3, logged)) << log.All();
        // Two requests, not three: without a usable token the id is not asked for again.
        EXPECT_EQ(SeenSince(meta, before), (std::vector<std::string>{idPath, tokenPath}));
    }
}

// Sets two header lines and a body for every method, so the cases can check that the headers are
// sent in each request and the body only with POST and PUT.
CloudMetaData Described(const std::string& url, const std::string& method,
                        const std::string& fetch = "RAW", const std::string& xpath = "") {
    CloudMetaData d;
    d.cloud_type = "acme";
    d.url = url;
    d.method = method;
    d.headers = {"X-Acme: 1", "X-Other: two"};
    d.body = "the-body";
    d.res_id_fetch_type = fetch;
    d.json_xpath = xpath;
    return d;
}

TEST_F(InstanceIdTest, DescriptorRequestsAreOnlyHttpRequests) {
    const std::string base = "http://" + meta.hostPort();
    meta.Route("POST /acme", 200, "p-1");
    meta.Route("PUT /acme", 200, "u-1");
    meta.Route("GET /acme", 200, R"({"data":{"id":"j-1","n":5}})");
    const struct {
        const char* name;
        CloudMetaData d;
        const char* id;
        const char* request; // "" : nothing may be sent
        const char* body;
        const char* failureLog;
    } cases[] = {
        {"POST with body", Described(base + "/acme", "POST"), "p-1", "POST /acme", "the-body",
         nullptr},
        {"PUT with body", Described(base + "/acme", "PUT"), "u-1", "PUT /acme", "the-body",
         nullptr},
        {"lower-case post is a GET", Described(base + "/acme", "post", "JSON", "data/id"), "j-1",
         "GET /acme", "", nullptr},
        {"JSON number", Described(base + "/acme", "GET", "JSON", "data/n"), "", "GET /acme", "",
         "Failed to get instance id from JSON response for url: http://"},
        {"other fetch type", Described(base + "/acme", "GET", "raw"), "", "GET /acme", "",
         "Invalid res_id_fetch_type: raw"},
        {"failed request", Described(base + "/none", "GET"), "", "GET /none", "",
         "Request failed for url: http://"},
        {"file URL", Described("file:///etc/passwd", "GET"), "", "", "", "Request refused"},
        {"other scheme", Described("gopher://" + meta.hostPort() + "/acme", "GET"), "", "", "",
         "Request refused"},
        {"no scheme", Described(meta.hostPort() + "/acme", "GET"), "", "", "", "Request refused"},
    };
    for (const auto& c : cases) {
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        EXPECT_EQ(RequestInstanceIdByCloudMetaServer(c.d), c.id) << c.name;
        const auto requests = meta.server().requests();
        if (*c.request) {
            ASSERT_EQ(requests.size(), before + 1) << c.name;
            const auto& r = requests[before];
            EXPECT_EQ(r.method + " " + r.target, c.request) << c.name;
            EXPECT_EQ(r.body, c.body) << c.name;
            EXPECT_EQ(r.header("X-Acme"), "1") << c.name;
            EXPECT_EQ(r.header("X-Other"), "two") << c.name;
        } else {
            EXPECT_EQ(requests.size(), before) << c.name;
        }
        if (c.failureLog) {
            EXPECT_TRUE(log.Has(3, c.failureLog)) << c.name << "\n" << log.All();
        }
    }
    // A header line or URL holding a line break or NUL is refused whole, before
    // anything is handed to the transfer (which would cut a NUL line short).
    const std::vector<std::string> badHeaders = {"X-A: 1\r\nX-Injected: 2", "X-A: 1\n", "X-A: 1\r",
                                                 std::string("X-A: 1\0X-B: 2", 13)};
    for (const std::string& header : badHeaders) {
        CloudMetaData d = Described(base + "/acme", "GET");
        d.headers.push_back(header);
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        EXPECT_EQ(RequestInstanceIdByCloudMetaServer(d), "") << header.size();
        EXPECT_EQ(meta.server().requestCount(), before) << header.size();
        EXPECT_TRUE(log.Has(3, "Request refused for url: http://")) << log.All();
    }
    for (const std::string& url :
         {base + "/acme\r\nX-Injected: 2", base + "/acme\n", base + std::string("/acme\0/x", 8)}) {
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        EXPECT_EQ(RequestInstanceIdByCloudMetaServer(Described(url, "GET")), "");
        EXPECT_EQ(meta.server().requestCount(), before);
        EXPECT_TRUE(log.Has(3, "Request refused for url: http://")) << log.All();
    }
}

TEST_F(InstanceIdTest, FoundIdEndsAllLookups) {
    // With the first login over, the cached id no longer stands in, so the answer has to come from
    // the service.
    env.FinishFirstLogin();
    meta.Route("GET /latest/meta-data/instance-id", 200, "i-aws");
    CCloudMetaServer server;
    MachineInfo info = OfCloud("aws");
    EXPECT_EQ(server.CheckAndGetInstanceId(info, {}), "i-aws");
    const std::size_t after = meta.server().requestCount();
    tarvo_test::LogCapture log;
    // Left empty on purpose: the cloud type of the second result can only come from what the
    // server remembered of the first lookup.
    MachineInfo second;
    EXPECT_EQ(server.CheckAndGetInstanceId(second, {}), "i-aws");
    EXPECT_EQ(second.cloud_type, "aws");
    EXPECT_EQ(meta.server().requestCount(), after);
    EXPECT_EQ(log.Count(), 0u);
}

// A failed lookup is not repeated for 86399 s of the monotonic clock, whatever the
// wall clock does; the first lookup is made however young the machine is.
TEST_F(InstanceIdTest, QuietPeriodAfterAFailedLookup) {
    env.FinishFirstLogin();
    // The clock reads far less than the quiet period. A "last lookup" time that simply started at
    // 0 would make this first call look like a repeat and suppress it.
    env.clock().SetMonotonicMs(3000); // just booted
    CCloudMetaServer server;
    const std::string path = "GET /latest/instance_id";
    // Counts the requests for this one path, adding 0 or 1 for each entry seen.
    auto lookups = [&] {
        std::size_t n = 0;
        for (const auto& seen : meta.Seen()) {
            n += seen == path;
        }
        return n;
    };
    MachineInfo info = OfCloud("volcengine");
    // Nothing is routed yet, so this lookup fails and starts the quiet period at 3000 ms.
    EXPECT_EQ(server.CheckAndGetInstanceId(info, {}), "");
    EXPECT_EQ(lookups(), 1u);

    // From here on the service would answer, so an empty id can only come from the quiet period.
    meta.Route(path, 200, "i-late");
    env.clock().Advance(10 * 1000);
    // Moves the wall clock by 400 days while the monotonic clock has advanced 10 s. A period
    // measured on the wall clock would be over by now.
    env.clock().SetWallMs(env.clock().WallMs() + 400 * kDayMs); // wall clock jumps
    MachineInfo later;
    EXPECT_EQ(server.CheckAndGetInstanceId(later, {}), "");
    // The cloud type is filled in during the quiet period too, although no id is known.
    EXPECT_EQ(later.cloud_type, "volcengine");
    // Exactly 86399 s after the failed lookup, the last moment tested as quiet. The value is
    // absolute and replaces the 10 s advance above.
    env.clock().SetMonotonicMs(3000 + 86399 * 1000);
    EXPECT_EQ(server.CheckAndGetInstanceId(later, {}), "");
    EXPECT_EQ(lookups(), 1u);

    // One second later, 86400 s after the failure, the lookup is made again and finds the id.
    env.clock().SetMonotonicMs(3000 + 86400 * 1000);
    EXPECT_EQ(server.CheckAndGetInstanceId(later, {}), "i-late");
    EXPECT_EQ(lookups(), 2u);
}

// Before the first login ends, the cached id stands in once the machine has been
// up for more than 30 minutes (or the cache is forced).
TEST_F(InstanceIdTest, CachedIdRuleOnTheOsClock) {
    meta.Route("GET /latest/meta-data/instance-id", 200, "i-net");
    // The first login is left unfinished throughout. The two ids differ, so the result tells its
    // source. The limit is tested at both sides: at 1799999 ms the service is asked, at 1800000 ms
    // the cached id is used. A cached id has to pass as an id as well: the JSON escape in "a\tb"
    // decodes to a tab, which sends the lookup to the network.
    const struct {
        const char* name;
        const char* cache;
        int64_t osClockMs;
        const char* id;
        bool asked;
    } cases[] = {
        {"up 1799999 ms: asked", R"({"instance_id":"i-cached"})", 1799999, "i-net", true},
        {"up 1800000 ms: cached", R"({"instance_id":"i-cached"})", 1800000, "i-cached", false},
        {"forced: cached at once", R"({"instance_id":"i-cached","cache_mode":1})", 1000, "i-cached",
         false},
        {"cached id empty: asked", R"({"instance_id":""})", 1800000, "i-net", true},
        {"cached id no id: asked", R"({"instance_id":"a\tb"})", 1800000, "i-net", true},
    };
    for (const auto& c : cases) {
        env.WriteHistory(c.cache);
        env.clock().SetMonotonicMs(c.osClockMs);
        const std::size_t before = meta.server().requestCount();
        // A server that already found an id would return it without looking at the cache or the
        // clock, so each case needs a new one.
        CCloudMetaServer server;
        MachineInfo info = OfCloud("tencent");
        EXPECT_EQ(server.CheckAndGetInstanceId(info, {}), c.id) << c.name;
        // Compares with greater-than because the point is whether the network was used at all, not
        // how often.
        EXPECT_EQ(meta.server().requestCount() > before, c.asked) << c.name;
        if (c.asked) {
            EXPECT_EQ(env.history().GetInstanceId(), "i-net") << c.name; // handed to the cache
        }
    }
}

TEST_F(InstanceIdTest, RefusedIdIsNotCached) {
    // Longer than an instance id may be, like a web page sent in place of the id.
    meta.Route("GET /latest/meta-data/instance-id", 200, std::string(20000, 'x'));
    env.WriteHistory(R"({"instance_id":"old"})");
    CCloudMetaServer server;
    MachineInfo info = OfCloud("tencent");
    EXPECT_EQ(server.CheckAndGetInstanceId(info, {}), "");
    // The old id is gone too: the failed lookup hands an empty id to the history, so a stale one
    // does not survive it.
    EXPECT_EQ(env.history().GetInstanceId(), "");
    // Writes the history to disk, where a size below 1024 bytes shows that the 20000-byte body did
    // not get into the file.
    env.history().SaveCache();
    EXPECT_LT(tarvo_test::ReadFile(env.historyPath()).size(), 1024u);
}

TEST_F(InstanceIdTest, UnknownCloudGivesAnEmptyIdAndTheResultLog) {
    env.FinishFirstLogin();
    CCloudMetaServer server;
    tarvo_test::LogCapture log;
    // A type that is neither built in nor described, with no domains to load descriptors from. The
    // lookup ends without a request, yet the result line is still logged with the empty id.
    MachineInfo info = OfCloud("nimbus");
    EXPECT_EQ(server.CheckAndGetInstanceId(info, {}), "");
    EXPECT_TRUE(log.Has(4, "cloud type is nimbus, instance id is "));
    EXPECT_EQ(meta.server().requestCount(), 0u);
}

// The descriptor file over HTTPS from the management servers.
class DescriptorDownloadTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes the framework skip the test body. The root certificate must be on
    // disk before its path is set, because the HTTPS requests verify the services' certificates
    // against it.
    void SetUp() override {
        ASSERT_TRUE(certs.valid());
        ASSERT_TRUE(certs.writeCaFile(env.root() + "/root.crt"));
        olm::SetHttpCertFilePath(env.root() + "/root.crt");
    }
    // The path is set through a free function, not on an object of the fixture, so it would stay
    // in force for later tests and point into an environment that is gone.
    void TearDown() override { olm::SetHttpCertFilePath(""); }

    // Encrypts first and encodes second, the reverse of what the receiver does. The cipher text is
    // binary, and base64 makes it fit for a text body.
    static std::string Sealed(const std::string& text) {
        std::string sealed;
        olm::CAlgorithmUtil::xxAesEncrypt(kKey, text, sealed);
        return olm::CAlgorithmUtil::toBase64(sealed);
    }
    std::string Domain(MetaService& service) const { return service.hostPort(); }

    // The services in the tests are built from this set, so their certificates lead back to the
    // root written in SetUp.
    tarvo_test::TestCertificates certs = tarvo_test::TestCertificates::Generate();
    // Plain HTTP, for the instance id requests. It stands before the environment, which takes its
    // address.
    MetaService instanceMeta;
    Environment env{instanceMeta.hostPort()};
};

TEST_F(DescriptorDownloadTest, DescribedCloudEndToEnd) {
    MetaService first(certs), second(certs);
    const std::string descriptors =
        R"({"linux":[{"cloud_type":"acme","match_type":"vendor","match_value":"acme corp",)"
        R"("url":"http://)" +
        instanceMeta.hostPort() +
        R"(/acme/id","method":"GET","headers":["X-Acme: 1"],"body":"",)"
        R"("res_id_fetch_type":"JSON","json_xpath":"vm/id"}]})";
    first.Route("GET /download/conf/tarvoMetaInfo.cfg", 200, Sealed(descriptors));
    second.Route("GET /download/conf/tarvoMetaInfo.cfg", 200, Sealed("{}"));
    instanceMeta.Route("GET /acme/id", 200, R"({"vm":{"id":"acme-7"}})");
    MachineInfo info;
    info.system_manufacturer = "ACME Corp";
    const std::vector<std::string> domains = {first.hostPort(), second.hostPort()};

    // No descriptors while the first login runs.
    {
        CCloudMetaServer server;
        MachineInfo early = info;
        EXPECT_EQ(server.CheckAndGetInstanceId(early, domains), "");
        EXPECT_EQ(first.server().requestCount(), 0u);
        EXPECT_EQ(early.cloud_type, "");
    }
    env.FinishFirstLogin();
    CCloudMetaServer server;
    EXPECT_EQ(server.CheckAndGetInstanceId(info, domains), "acme-7");
    EXPECT_EQ(info.cloud_type, "acme");
    EXPECT_EQ(first.server().requestCount(), 1u);
    EXPECT_EQ(second.server().requestCount(), 0u);
    const auto asked = instanceMeta.server().requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().header("X-Acme"), "1");
}

TEST_F(DescriptorDownloadTest, FirstAnsweringDomainDecidesAndTheLastGoodTextStays) {
    MetaService first(certs), second(certs);
    const std::string good =
        R"({"linux":[{"cloud_type":"acme","match_type":"vendor",)"
        R"("match_value":"acme","url":"http://h/","method":"GET",)"
        R"("headers":[],"body":"","res_id_fetch_type":"RAW","json_xpath":""}]})";
    const std::string path = "GET /download/conf/tarvoMetaInfo.cfg";
    first.Route(path, 200, Sealed(good));
    tarvo_test::RefusingPort dead;
    // The refusing port comes first, so the good file is reached only if a failed connection moves
    // on to the next domain.
    const std::vector<std::string> domains = {dead.hostPort(), first.hostPort(), second.hostPort()};
    CCloudMetaServer server;
    EXPECT_TRUE(server.PrepareMetaData(domains));

    // The first answering domain sends what does not decrypt: the second is not asked,
    // and the last good text is parsed again.
    tarvo_test::LogCapture log;
    // Valid base64 around bytes that were never encrypted, so decoding succeeds and the failure
    // falls to the decryption step.
    first.Route(path, 200, olm::CAlgorithmUtil::toBase64("not sealed at all, not at all"));
    // If the second domain were asked, its empty list would bring the count down to 0. The count
    // of 1 below rules that out.
    second.Route(path, 200, Sealed(R"({"linux":[]})"));
    // True although the download was useless, because the text kept from the first call is parsed
    // in its place.
    EXPECT_TRUE(server.PrepareMetaData(domains));
    EXPECT_TRUE(log.Has(3, "Failed to decrypt cloud meta data"));
    EXPECT_EQ(second.server().requestCount(), 0u);
    EXPECT_EQ(server.MetaDataCountForTest(), 1u);

    // Without any text ever obtained there is nothing to parse; the list stays.
    ResetCloudMetaCacheForTest();
    EXPECT_FALSE(server.PrepareMetaData({dead.hostPort()}));
    EXPECT_TRUE(log.Has(3, "Failed to get cloud meta data"));
    EXPECT_EQ(server.MetaDataCountForTest(), 1u);
}

} // namespace
