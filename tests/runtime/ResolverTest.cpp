// The runtime's resolver seam in each of its users: the address lookup, the TCP
// transport and the HTTP client. Every name goes to the fake resolver; the test
// names carry a 70-character label that no DNS query can carry, so even a user
// that bypassed the seam could not send a lookup off the machine.
#include "olm/Resolver.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "olm/HostInfoUtil.h"
#include "olm/HttpUtil.h"
#include "olm/TcpClientSession.h"
#include "support/FakeResolver.h"
#include "support/LogCapture.h"
#include "support/LoopbackListener.h"
#include "support/TestHttpServer.h"
#include "support/WaitFor.h"

namespace {

using std::chrono::milliseconds;
using tarvo_test::FakeResolver;
using tarvo_test::TestCertificates;
using tarvo_test::TestHttpRequest;
using tarvo_test::TestHttpResponse;
using tarvo_test::TestHttpServer;

const std::string kName = std::string(70, 'a') + ".example";
const std::string kOtherName = std::string(70, 'b') + ".example";

class ResolverTest : public ::testing::Test {
  protected:
    // No proxy may carry a request away, whatever its host.
    void SetUp() override { setenv("no_proxy", "*", 1); }
    FakeResolver m_resolver;
};

TEST_F(ResolverTest, AddressLookupTakesTheResolversAnswersOfBothFamiliesAndLiteralsPassBy) {
    m_resolver.Map(kName,
                   {"::1", "10.0.0.7", "not-an-address", "127.0.0.1", "10.0.0.7", "fd77::9"});
    struct Case {
        std::string name;
        int max;
        std::vector<std::string> expected;
    } cases[] = {
        {kName, 20, {"::1", "10.0.0.7", "127.0.0.1", "fd77::9"}},
        {kName, 2, {"::1", "10.0.0.7"}},
        {kOtherName, 20, {}}, // the resolver fails it
        {"10.1.2.3", 20, {"10.1.2.3"}},
        {"2001:db8::1", 20, {"2001:db8::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 8) + " max " + std::to_string(c.max));
        EXPECT_EQ(olm::CHostInfoUtil::GetIpListByDomain(c.name, c.max), c.expected);
    }
    EXPECT_EQ(m_resolver.Lookups(kName), 2u);
    EXPECT_EQ(m_resolver.Lookups("10.1.2.3") + m_resolver.Lookups("2001:db8::1"), 0u);
}

TEST_F(ResolverTest, TcpTransportConnectsToTheResolversAnswerOrFailsTheName) {
    const tarvo_test::LoopbackListener listener(4);
    ASSERT_TRUE(listener.valid());
    const int port = listener.port();

    // A first answer that is no address is passed over; the loopback one is taken.
    m_resolver.Map(kName, {"not-an-address", "127.0.0.1"});
    auto transport = olm::MakeSocketTransport();
    EXPECT_TRUE(transport->Connect(kName, port));
    EXPECT_TRUE(transport->IsOpen());
    transport->Close();

    EXPECT_FALSE(transport->Connect(kOtherName, port));
    EXPECT_EQ(transport->LastError(), EHOSTUNREACH);
    m_resolver.Map(kOtherName, {"not-an-address"});
    EXPECT_FALSE(transport->Connect(kOtherName, port));
    EXPECT_EQ(transport->LastError(), EHOSTUNREACH);

    EXPECT_TRUE(transport->Connect("127.0.0.1", port));
    EXPECT_EQ(m_resolver.Lookups("127.0.0.1"), 0u);
}

TEST_F(ResolverTest, HttpClientReachesTheResolversAnswerAndEndsAFailedLookupAtOnce) {
    TestHttpServer server([](const TestHttpRequest& request) {
        return TestHttpResponse{200, "host " + request.header("Host"), {}, milliseconds(0)};
    });
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    olm::CHttpUtil http;

    // Every address goes to curl, an IPv6 one in brackets; curl tries them in turn.
    m_resolver.Map(kName, {"::1", "127.0.0.1"});
    olm::HttpUtilInfo reached("http://" + kName + ":" + port + "/x", 5000, "", "");
    EXPECT_TRUE(http.Get(reached)) << "curl code " << reached.nCurlCode;
    EXPECT_EQ(reached.strResponse, "host " + kName + ":" + port) << "the name is kept";
    EXPECT_EQ(m_resolver.Lookups(kName), 1u);

    tarvo_test::LogCapture log;
    struct Case {
        std::string host;
        std::string logged;
    } cases[] = {
        {kOtherName, "cannot resolve " + kOtherName},
        {"bad\x01name", "cannot resolve bad\\x01name"}, // not a name: refused, escaped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        olm::HttpUtilInfo failed("http://" + c.host + ":" + port + "/x", 5000, "", "");
        EXPECT_FALSE(http.Get(failed));
        EXPECT_EQ(failed.nCurlCode, CURLE_COULDNT_RESOLVE_HOST);
        EXPECT_EQ(failed.nHttpCode, 0);
        EXPECT_TRUE(log.Has(3, c.logged)) << log.All();
    }
    EXPECT_EQ(m_resolver.Lookups("bad\x01name"), 0u);
    EXPECT_EQ(server.requestCount(), 1u) << "a failed lookup sent a request";
}

TEST_F(ResolverTest, HttpLookupThatDoesNotAnswerIsBoundedByTheConnectLimit) {
    m_resolver.Map(kName, {"127.0.0.1"});
    m_resolver.Hold(true);
    olm::CHttpUtil http;
    olm::HttpUtilInfo info("http://" + kName + ":1/x", 5000, "", "");
    info.nConnectTimeout = 1000; // milliseconds from 1000 on
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http.Get(info));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(info.nCurlCode, CURLE_COULDNT_RESOLVE_HOST);
}

TEST_F(ResolverTest, HttpsVerifiesTheNameNotTheResolvedAddress) {
    const TestCertificates certs = TestCertificates::Generate();
    ASSERT_TRUE(certs.valid());
    tarvo_test::TempDir dir;
    ASSERT_TRUE(certs.writeCaFile(dir.file("ca.pem")));
    TestHttpServer server(
        [](const TestHttpRequest&) {
            return TestHttpResponse{200, "secret", {}, milliseconds(0)};
        },
        certs);
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    olm::CHttpUtil http;
    http.SetCaFile(dir.file("ca.pem"));

    // "localhost" is in the certificate: through the fake, not /etc/hosts.
    m_resolver.Map("localhost", {"127.0.0.1"});
    m_resolver.Map(kName, {"127.0.0.1"});
    olm::HttpUtilInfo named("https://localhost:" + port + "/", 5000, "", "");
    EXPECT_TRUE(http.Get(named)) << "curl code " << named.nCurlCode;
    EXPECT_EQ(named.strResponse, "secret");
    EXPECT_EQ(m_resolver.Lookups("localhost"), 1u);

    // The same address under a name the certificate lacks is refused.
    olm::HttpUtilInfo other("https://" + kName + ":" + port + "/", 5000, "", "");
    EXPECT_FALSE(http.Get(other));
    EXPECT_EQ(other.nCurlCode, CURLE_PEER_FAILED_VERIFICATION);
}

} // namespace

namespace {

TEST(UrlAuthorityTest, OnlyABareIpv6AddressGetsBrackets) {
    const std::pair<std::string, std::string> cases[] = {
        {"2001:db8::1", "[2001:db8::1]"},
        {"::1", "[::1]"},
        {"[2001:db8::1]:8080", "[2001:db8::1]:8080"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"server.example", "server.example"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(olm::UrlAuthority(c.first), c.second) << c.first;
    }
}

} // namespace
