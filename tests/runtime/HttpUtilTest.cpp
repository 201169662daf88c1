/*
 * Drives the HTTP client against servers on the loopback interface and checks what it leaves in
 * the request record. A transfer test starts a server whose handler builds the answer, fills a
 * record with URL, limit, headers and body, and hands it to the fixture's client. It then reads
 * the bool result together with the status, the curl code and the response text from that same
 * record. The server's port has to be nonzero before its URL is used. Two tests need no network:
 * they cover the record's defaults and the units of time limits.
 */
#include "olm/HttpUtil.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/TestHttpServer.h"
#include "support/WaitFor.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tarvo_test::RefusingPort;
using tarvo_test::TestCertificates;
using tarvo_test::TestHttpRequest;
using tarvo_test::TestHttpResponse;
using tarvo_test::TestHttpServer;

// gtest builds a new fixture for each test, so m_http starts freshly constructed and a CA file set
// by one test is not carried over in it.
class HttpUtilTest : public ::testing::Test {
  protected:
    // A proxy from the environment must never carry loopback requests away.
    void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }

    olm::CHttpUtil m_http;
};

TEST(HttpUtilInfoTest, ConstructorsAndInitSetTheDefaults) {
    olm::HttpUtilInfo info("http://127.0.0.1/x", 5000, "", "");
    EXPECT_EQ(info.strUrl, "http://127.0.0.1/x");
    EXPECT_EQ(info.nTimeout, 5000);
    EXPECT_EQ(info.nConnectTimeout, 10000);
    // -1 marks a record that has not been sent. It differs from CURLE_OK, which is 0, so an unused
    // record cannot pass for a finished transfer.
    EXPECT_EQ(info.nHttpCode, -1);
    EXPECT_EQ(info.nCurlCode, -1);

    // Dirty some fields first so that Init() has something to undo; the 5000 from the constructor
    // must go back to the default of 30000 too.
    info.vecHeaders.push_back("A: b");
    info.strResponse = "old";
    info.nHttpCode = 200;
    info.Init();
    const olm::HttpUtilInfo fresh;
    EXPECT_EQ(info.nTimeout, 30000);
    EXPECT_EQ(fresh.nTimeout, 30000);
    EXPECT_TRUE(info.strUrl.empty());
    EXPECT_TRUE(info.vecHeaders.empty());
    EXPECT_TRUE(info.strResponse.empty());
    EXPECT_EQ(info.nHttpCode, -1);
    EXPECT_EQ(info.nReserved4, -1);
}

TEST(HttpTimeLimitTest, BelowThousandIsSecondsFromThousandMilliseconds) {
    const struct {
        int limit;
        // 999 is the last limit read as seconds and gives 999000 ms, while 1000 is taken as it
        // stands and gives 1000 ms. A larger number can therefore mean a shorter time.
        long ms;
    } cases[] = {{1, 1000}, {5, 5000}, {999, 999000}, {1000, 1000}, {5000, 5000}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(olm::HttpTimeLimitMs(c.limit), c.ms) << "limit " << c.limit;
    }
}

TEST_F(HttpUtilTest, SendsMethodHeadersInOrderAndBody) {
    TestHttpServer server([](const TestHttpRequest& r) {
        // 201 shows that success is not tied to 200 alone, and echoing the method ties each
        // response to its request.
        return TestHttpResponse{201, "answer to " + r.method, {}, milliseconds(0)};
    });
    ASSERT_NE(server.port(), 0);

    const struct {
        const char* method;
        bool (olm::CHttpUtil::*call)(olm::HttpUtilInfo&);
        std::string body;
        // What the server must receive: nothing for GET although strBody is set, and all 9 bytes
        // for POST. The zero byte at index 7 shows that the body's length does not come from a C
        // string scan.
        std::string bodySeen;
    } cases[] = {
        {"GET", &olm::CHttpUtil::Get, "ignored for GET", ""},
        {"POST", &olm::CHttpUtil::Post, std::string("{\"a\":1}\0z", 9),
         std::string("{\"a\":1}\0z", 9)},
        {"PUT", &olm::CHttpUtil::Put, "", ""},
    };
    for (const auto& c : cases) {
        olm::HttpUtilInfo info(server.url("/path?q=1"), 5000, "", "");
        info.vecHeaders = {"X-First: 1", "X-Second: two"};
        info.strBody = c.body;
        EXPECT_TRUE((m_http.*c.call)(info)) << c.method;
        EXPECT_EQ(info.nHttpCode, 201);
        EXPECT_EQ(info.nCurlCode, CURLE_OK);
        EXPECT_EQ(info.strResponse, std::string("answer to ") + c.method);

        // One server takes the requests of all passes, so the newest entry is the one just sent.
        const TestHttpRequest seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/path?q=1");
        EXPECT_EQ(seen.body, c.bodySeen) << c.method;
        // curl adds headers of its own, such as Host, so only the X- lines are compared; the
        // vector keeps the order in which they arrived.
        std::vector<std::string> ours;
        for (const auto& [name, value] : seen.headers) {
            if (name.rfind("X-", 0) == 0) {
                ours.push_back(name + ": " + value);
            }
        }
        EXPECT_EQ(ours, (std::vector<std::string>{"X-First: 1", "X-Second: two"}));
    }
}

TEST_F(HttpUtilTest, NonSuccessStatusFailsAndIsLeftInTheRecord) {
    TestHttpServer server([](const TestHttpRequest&) {
        return TestHttpResponse{404, "no such thing", {}, milliseconds(0)};
    });
    ASSERT_NE(server.port(), 0);
    olm::HttpUtilInfo info(server.url("/missing"), 5000, "", "");
    // A 404 is still a completed transfer, so curl reports CURLE_OK and the failure comes from the
    // status. The body is kept for a caller that wants the server's explanation.
    EXPECT_FALSE(m_http.Get(info));
    EXPECT_EQ(info.nHttpCode, 404);
    EXPECT_EQ(info.nCurlCode, CURLE_OK);
    EXPECT_EQ(info.strResponse, "no such thing");
}

TEST_F(HttpUtilTest, RefusedConnectionFailsWithTheTransferCode) {
    RefusingPort dead;
    ASSERT_NE(dead.port(), 0);
    olm::HttpUtilInfo info("http://" + dead.hostPort() + "/", 5000, "", "");
    info.strResponse = "stale";
    EXPECT_FALSE(m_http.Post(info));
    EXPECT_EQ(info.nCurlCode, CURLE_COULDNT_CONNECT);
    // Without a response the status ends at 0, not at the initial -1. The stale text must be gone
    // too, or a caller could take it for an answer.
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_TRUE(info.strResponse.empty());
}

// A stall shorter than the limit must pass (1 is a second, not a millisecond);
// a long stall must fail after about the limit (1 is not 1000 seconds).
TEST_F(HttpUtilTest, TimeLimitUnitsBoundTheWholeTransfer) {
    TestHttpServer server([](const TestHttpRequest& r) {
        const bool longStall = r.target == "/long";
        return TestHttpResponse{200, "late", {}, longStall ? seconds(30) : milliseconds(300)};
    });
    ASSERT_NE(server.port(), 0);
    // The limits mean 1000 ms and 1500 ms. Both lie between the 300 ms stall and the 30 s one, so
    // each limit must let the first through and cut off the second.
    for (int limit : {1, 1500}) {
        olm::HttpUtilInfo shortInfo(server.url("/short"), limit, "", "");
        EXPECT_TRUE(m_http.Get(shortInfo)) << "limit " << limit;

        olm::HttpUtilInfo longInfo(server.url("/long"), limit, "", "");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(m_http.Get(longInfo)) << "limit " << limit;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(longInfo.nCurlCode, CURLE_OPERATION_TIMEDOUT);
        // 10 s leaves slack for a slow machine yet stays far below the 30 s stall, so it is the
        // limit that ended the call and not the server's answer.
        EXPECT_LT(elapsed, seconds(10)) << "limit " << limit;
    }
}

TEST_F(HttpUtilTest, HeaderLineWithLineBreakIsRefusedBeforeSending) {
    TestHttpServer server([](const TestHttpRequest&) { return TestHttpResponse{}; });
    ASSERT_NE(server.port(), 0);
    olm::HttpUtilInfo info(server.url("/"), 5000, "", "");
    // Sent as it stands, the CR LF would end the first header and make the rest a header of its
    // own.
    info.vecHeaders = {"X-Token: abc\r\nX-Injected: 1"};
    EXPECT_FALSE(m_http.Get(info));
    // A false result could also follow an exchange that went wrong; the count of zero shows that
    // no request arrived.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpUtilTest, OversizedResponseFails) {
    // Declared before the server because the handler holds a reference to it: locals are destroyed
    // in reverse order, so the text outlives the server.
    const std::string huge(17 * 1024 * 1024, 'x');
    TestHttpServer server([&huge](const TestHttpRequest&) {
        return TestHttpResponse{200, huge, {}, milliseconds(0)};
    });
    ASSERT_NE(server.port(), 0);
    olm::HttpUtilInfo info(server.url("/big"), 10000, "", "");
    EXPECT_FALSE(m_http.Get(info));
    // curl gives this code when the receiving callback does not accept the data, so the client
    // itself ended the transfer and the server did not.
    EXPECT_EQ(info.nCurlCode, CURLE_WRITE_ERROR);
}

TEST_F(HttpUtilTest, HttpsVerifiesAgainstTheConfiguredAuthorityOnly) {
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

    olm::HttpUtilInfo untrusted(server.url("/"), 5000, "", "");
    EXPECT_FALSE(m_http.Get(untrusted)) << "the system store does not know the test CA";
    EXPECT_EQ(untrusted.nCurlCode, CURLE_PEER_FAILED_VERIFICATION);

    // The server stays the same throughout; only the client's CA file changes, from none to the
    // right one to a foreign one.
    m_http.SetCaFile(dir.file("ca.pem"));
    olm::HttpUtilInfo trusted(server.url("/"), 5000, "", "");
    EXPECT_TRUE(m_http.Get(trusted)) << "curl code " << trusted.nCurlCode;
    EXPECT_EQ(trusted.strResponse, "secret");

    const TestCertificates otherCa = TestCertificates::Generate();
    ASSERT_TRUE(otherCa.writeCaFile(dir.file("other.pem")));
    // Replacing the file on the same client must also withdraw the trust that ca.pem gave a moment
    // ago.
    m_http.SetCaFile(dir.file("other.pem"));
    olm::HttpUtilInfo wrongCa(server.url("/"), 5000, "", "");
    EXPECT_FALSE(m_http.Get(wrongCa));
}

} // namespace
