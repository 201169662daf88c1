#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "olm/OpensslHandles.h"

namespace tarvo_test {

// A request as the test server received it.
struct TestHttpRequest {
    std::string method;
    std::string target; // path and query as sent, e.g. "/uuidRequest?x=1"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;

    // The value of the first header with that name (case-insensitive), "" when absent.
    std::string header(const std::string& name) const;
};

// What the handler answers.
struct TestHttpResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra header lines
    // Wait this long before answering (cut short when the server stops): a stalling server.
    std::chrono::milliseconds stall{0};
};

using TestHttpHandler = std::function<TestHttpResponse(const TestHttpRequest&)>;

// A throwaway certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it (EC P-256, valid from an hour ago for a week, or for
// the seconds given: a negative number makes them expired; `validFromSeconds`
// moves the start, a positive number makes them not valid yet), as PEM.
struct TestCertificates {
    std::string caCertPem;
    std::string serverCertPem;
    std::string serverKeyPem;

    // Makes a fresh set; every field is empty when generation failed.
    static TestCertificates Generate(long validForSeconds = 7 * 24 * 3600,
                                     long validFromSeconds = -3600);
    // Writes the CA certificate, the file a client is told to trust.
    bool writeCaFile(const std::string& path) const;
    // A TLS server context holding the server certificate and key; null on failure.
    olm::SslCtxPtr ServerContext() const;
    bool valid() const { return !caCertPem.empty() && !serverCertPem.empty(); }
};

// A loopback HTTP/1.1 server for tests. It listens on 127.0.0.1 on a port the
// system picks, answers each request with the handler on a thread of the
// connection's own, and closes the connection after the answer. With
// certificates it speaks HTTPS instead. The destructor stops it and joins every
// thread. Bodies need a Content-Length (what libcurl sends); "Expect:
// 100-continue" is honoured.
//
//   TestHttpServer server([](const TestHttpRequest& r) { return TestHttpResponse{200, "hi"}; });
//   ASSERT_NE(server.port(), 0);
//   fetch(server.url("/path"));
class TestHttpServer {
  public:
    explicit TestHttpServer(TestHttpHandler handler);
    TestHttpServer(TestHttpHandler handler, const TestCertificates& tls);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // 0 when the server could not start.
    int port() const { return m_port; }
    // "127.0.0.1:<port>", the form a domain list carries.
    std::string hostPort() const;
    // "http://127.0.0.1:<port>" + path ("https://" for a TLS server).
    std::string url(const std::string& path = "/") const;

    // Every request handled so far, in arrival order.
    std::vector<TestHttpRequest> requests() const;
    std::size_t requestCount() const;

    // Stops accepting, wakes stalled answers, closes connections, joins threads.
    void Stop();

  private:
    struct Connection;
    void Start(const TestCertificates* tls);
    void AcceptLoop();
    void Serve(int fd);
    bool ReadRequest(Connection& connection, TestHttpRequest& request);
    TestHttpResponse Handle(const TestHttpRequest& request);
    void WaitStall(std::chrono::milliseconds stall);

    TestHttpHandler m_handler;
    olm::SslCtxPtr m_tls; // null for plain HTTP
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;                // guarded by m_mutex
    std::set<int> m_openFds;                // guarded by m_mutex
    std::vector<std::thread> m_connections; // guarded by m_mutex
    std::vector<TestHttpRequest> m_seen;    // guarded by m_mutex
};

// A loopback port that refuses connections: the socket is bound (so no one
// else takes the port) but never listens. "127.0.0.1:<port>" of a dead domain.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return m_port; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace tarvo_test
