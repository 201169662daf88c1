/*
 * Runs the HTTP instance against local test servers and ports that refuse connections. Handlers
 * echo their name and the request, so a body shows which server answered and what it was sent. The
 * instance, the domain provider and the certificate path outlive a single test, so the fixture
 * resets them before and after each one. Domains come from a list that a test fills before it
 * makes its request.
 */
#include "olm/HttpInstance.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestHttpServer.h"
#include "support/WaitFor.h"

namespace {

using std::chrono::milliseconds;
using tarvo_test::RefusingPort;
using tarvo_test::TestCertificates;
using tarvo_test::TestHttpHandler;
using tarvo_test::TestHttpRequest;
using tarvo_test::TestHttpResponse;
using tarvo_test::TestHttpServer;

// ProvideDomains is passed as a function pointer and cannot capture anything, so the list lives
// here. It has no lock: set it before a request, not during one.
std::vector<std::string> s_domains;

void ProvideDomains(std::vector<std::string>& domains) {
    domains = s_domains;
}

// Answers every request with its name and the target it saw.
TestHttpHandler NamedHandler(const std::string& name) {
    return [name](const TestHttpRequest& r) {
        return TestHttpResponse{
            200, name + " " + r.method + " " + r.target + " " + r.body, {}, milliseconds(0)};
    };
}

class HttpInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Keeps a proxy configured in the environment from taking the requests to the local
        // servers; the 1 overwrites an existing value.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        s_domains.clear();
        olm::SetHttpDomainProvider(&ProvideDomains);
        olm::SetHttpCertFilePath("");
        // Forgets the domain that last succeeded, which would otherwise carry over from the test
        // before.
        http().NotifyDomainChanged();
    }
    void TearDown() override {
        olm::SetHttpDomainProvider(nullptr);
        olm::SetHttpCertFilePath("");
        http().NotifyDomainChanged();
    }
    static olm::IHttpInstance& http() { return *olm::GetHttpInstance(); }
};

TEST_F(HttpInstanceTest, HttpGetAndPostDataReturnTheAnswer) {
    TestHttpServer server(NamedHandler("main"));
    ASSERT_NE(server.port(), 0);
    std::string body = "stale";
    EXPECT_TRUE(http().HttpGet(server.url("/a?b=c"), body, 5000, 1));
    // The trailing space is the handler's separator before the body, which is empty for a GET.
    EXPECT_EQ(body, "main GET /a?b=c ");

    std::string response;
    EXPECT_TRUE(http().PostData(server.url("/uuidRequest"), "payload", response, 8000, 0, 0));
    EXPECT_EQ(response, "main POST /uuidRequest payload");
}

TEST_F(HttpInstanceTest, NonSuccessStatusFailsButKeepsTheAnswer) {
    TestHttpServer server([](const TestHttpRequest&) {
        return TestHttpResponse{503, "busy", {}, milliseconds(0)};
    });
    ASSERT_NE(server.port(), 0);
    std::string response;
    // The call fails on the status alone: 503 was delivered in full, and its text still reaches
    // the caller.
    EXPECT_FALSE(http().PostData(server.url("/uuidRequest"), "x", response, 5, 0, 0));
    EXPECT_EQ(response, "busy");
    std::string body;
    EXPECT_FALSE(http().DownLoadBuffer(server.url("/f"), body, 5000, 0, 0, 0));
}

TEST_F(HttpInstanceTest, DownLoadOverDomainsReportsTheDomainThatAnswered) {
    RefusingPort dead;
    TestHttpServer second(NamedHandler("second"));
    TestHttpServer given(NamedHandler("given"));
    ASSERT_NE(dead.port(), 0);
    ASSERT_NE(second.port(), 0);
    ASSERT_NE(given.port(), 0);
    // Entries that are not host[:port] are skipped, not spliced into the URL.
    s_domains = {"", "evil.example/x?", dead.hostPort(), second.hostPort(), given.hostPort()};

    std::string body;
    EXPECT_TRUE(
        http().DownLoadBuffer(given.url("/download/cert/root.md5?v=2"), body, 5000, 0, 1, 0));
    // Only the host and port are replaced; path and query come from the given URL. The refusing
    // entry is passed over, and the search stops at `second` although `given` is listed too.
    EXPECT_EQ(body, "second GET /download/cert/root.md5?v=2 ");
    EXPECT_EQ(http().GetSuccessDomain(), second.hostPort());
    EXPECT_EQ(given.requestCount(), 0u);

    http().NotifyDomainChanged();
    EXPECT_EQ(http().GetSuccessDomain(), "");
}

TEST_F(HttpInstanceTest, DownLoadOverDomainsFallsBackToTheGivenUrl) {
    RefusingPort dead;
    TestHttpServer given(NamedHandler("given"));
    ASSERT_NE(given.port(), 0);
    // The one listed domain refuses, so the answer must come from the URL itself, whose host and
    // port are then reported as the success.
    s_domains = {dead.hostPort()};
    std::string body;
    EXPECT_TRUE(http().DownLoadBuffer(given.url("/f"), body, 5000, 0, 1, 0));
    EXPECT_EQ(body, "given GET /f ");
    EXPECT_EQ(http().GetSuccessDomain(), given.hostPort());

    // Nothing answers: failure, and the last success is still reported.
    std::string none;
    EXPECT_FALSE(http().DownLoadBuffer("http://" + dead.hostPort() + "/f", none, 5000, 0, 1, 0));
    EXPECT_EQ(http().GetSuccessDomain(), given.hostPort());
}

TEST_F(HttpInstanceTest, DownLoadWithoutDomainsUsesOnlyTheGivenUrl) {
    TestHttpServer other(NamedHandler("other"));
    TestHttpServer given(NamedHandler("given"));
    ASSERT_NE(other.port(), 0);
    ASSERT_NE(given.port(), 0);
    // A working domain is on offer, so its zero request count proves that the list was left
    // unused.
    s_domains = {other.hostPort()};

    std::string body;
    // The next to last argument is 0 here and 1 in the domain tests above. With 0 the list is not
    // tried and a success is not recorded as a domain.
    EXPECT_TRUE(http().DownLoadBuffer(given.url("/f"), body, 5000, 0, 0, 0));
    EXPECT_EQ(body, "given GET /f ");
    EXPECT_EQ(other.requestCount(), 0u);
    EXPECT_EQ(http().GetSuccessDomain(), "");

    RefusingPort dead;
    // Even after the given URL fails, the call must not turn to the listed domain.
    EXPECT_FALSE(http().DownLoadBuffer("http://" + dead.hostPort() + "/f", body, 5000, 0, 0, 0));
    EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(HttpInstanceTest, HttpsTrustsTheCertificateFileWhenItHoldsOne) {
    const TestCertificates certs = TestCertificates::Generate();
    ASSERT_TRUE(certs.valid());
    tarvo_test::TempDir dir;
    ASSERT_TRUE(certs.writeCaFile(dir.file("tarvo.crt")));
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("empty.crt"), ""));
    // The server's certificate comes from an authority made for this run, which the system store
    // does not know, so a request succeeds only with the written CA file.
    TestHttpServer server(NamedHandler("tls"), certs);
    ASSERT_NE(server.port(), 0);

    const struct {
        std::string certPath;
        bool trusted;
    } cases[] = {
        {dir.file("tarvo.crt"), true},
        {dir.file("empty.crt"), false},   // falls back to the system store
        {dir.file("missing.crt"), false}, // likewise
        {"", false},
    };
    for (const auto& c : cases) {
        // Changing the path must take effect on the next request, although the instance stays the
        // same.
        olm::SetHttpCertFilePath(c.certPath);
        EXPECT_EQ(http().GetCertFilePath(), c.certPath);
        std::string body;
        EXPECT_EQ(http().HttpGet(server.url("/x"), body, 5000, 0), c.trusted) << c.certPath;
    }
}

TEST_F(HttpInstanceTest, GetUrlInfoShowsSchemeHostAndPortOnly) {
    const struct {
        const char* url;
        const char* info;
    } cases[] = {
        {"http://example.com/a/b?token=1", "http://example.com:80"},
        {"https://example.com", "https://example.com:443"},
        {"HTTPS://user:pw@example.com:8443/x", "https://example.com:8443"},
        {"example.com:81/uuidRequest", "http://example.com:81"},
        {"http://[::1]/x", "http://[::1]:80"},
        {"", "http://:80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http().GetUrlInfo(c.url), c.info) << c.url;
    }
}

TEST_F(HttpInstanceTest, ConcurrentRequestsEachSucceed) {
    TestHttpServer server(NamedHandler("main"));
    ASSERT_NE(server.port(), 0);
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // `t` is captured by value because the loop goes on changing it; the rest may be
        // references since the threads are joined before those objects go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string body;
                // Each request has its own path, so an answer handed to the wrong caller fails the
                // comparison.
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                if (http().HttpGet(server.url(path), body, 5000, 0) &&
                    body == "main GET " + path + " ") {
                    ++successes;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 6 threads with 5 requests each make 30.
    EXPECT_EQ(successes.load(), 30);
}

// Gives each method of the interface a fixed, empty or failing answer; the test below needs only
// its address.
class FakeInstance : public olm::IHttpInstance {
  public:
    void NotifyDomainChanged() override {}
    std::string GetSuccessDomain() override { return "fake"; }
    std::string GetUrlInfo(const std::string&) override { return ""; }
    std::string GetCertFilePath() override { return ""; }
    bool HttpGet(const std::string&, std::string&, int, int) override { return false; }
    bool DownLoadBuffer(const std::string&, std::string&, int, int, int, int) override {
        return false;
    }
    bool PostData(const std::string&, const std::string&, std::string&, int, int, int) override {
        return false;
    }
};

TEST_F(HttpInstanceTest, TestInstanceReplacesTheBuiltInUntilReset) {
    FakeInstance fake;
    olm::IHttpInstance* builtIn = olm::GetHttpInstance();
    olm::SetHttpInstanceForTest(&fake);
    EXPECT_EQ(olm::GetHttpInstance(), &fake);
    // Null brings the built-in instance back. This has to happen before `fake` goes out of scope,
    // or GetHttpInstance would return a dangling pointer to TearDown and later tests.
    olm::SetHttpInstanceForTest(nullptr);
    EXPECT_EQ(olm::GetHttpInstance(), builtIn);
}

} // namespace
