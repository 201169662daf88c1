#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHttpServer.h"

struct ssl_st; // OpenSSL's SSL

namespace tarvo_test {

// One accepted connection of a TestTlsServer, plain or TLS, in blocking mode
// (every wait bounded by socket time limits).
class TestTlsPeer {
  public:
    TestTlsPeer(int fd, ssl_st* ssl) : m_fd(fd), m_ssl(ssl) {}

    // Up to `max` bytes; empty when the client closed, failed or was silent.
    std::string ReadSome(std::size_t max = 64 * 1024);
    // Exactly n bytes, or fewer when the connection ended first.
    std::string ReadExactly(std::size_t n);
    bool Write(const std::string& bytes);
    // TLS: sends the close notice. The connection is closed when the handler returns.
    void CloseNotify();
    // The name the client sent as SNI ("" when none, or a plain connection).
    std::string ServerName() const;
    bool IsTls() const { return m_ssl != nullptr; }

  private:
    int m_fd;
    ssl_st* m_ssl;
};

using TestTlsHandler = std::function<void(TestTlsPeer&)>;

// A loopback TCP server for tests that runs `handler` on a thread for each
// connection after the TLS handshake (with certificates) or at once (plain,
// without). Listens on 127.0.0.1 on a port the system picks; the destructor
// stops it and joins every thread.
class TestTlsServer {
  public:
    TestTlsServer(const TestCertificates* tls, TestTlsHandler handler);
    ~TestTlsServer();
    TestTlsServer(const TestTlsServer&) = delete;
    TestTlsServer& operator=(const TestTlsServer&) = delete;

    int port() const { return m_port; } // 0 when the server could not start
    // Handshakes that failed on the server's side (the client refused the certificate).
    int failedHandshakes() const;
    void Stop();

  private:
    void AcceptLoop();
    void Serve(int fd);

    TestTlsHandler m_handler;
    olm::SslCtxPtr m_context; // null: plain
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    bool m_stopping = false;            // guarded by m_mutex
    std::set<int> m_openFds;            // guarded by m_mutex
    std::vector<std::thread> m_threads; // guarded by m_mutex
    int m_failedHandshakes = 0;         // guarded by m_mutex
};

} // namespace tarvo_test
