/*
 * Runs a test's handler on each loopback connection, over TLS when certificates are given and over
 * plain TCP otherwise. An accept thread starts one thread per connection; that thread does the
 * handshake, lends the handler a peer object for reading and writing raw bytes, and closes the
 * socket when the handler returns. Open sockets, threads, the stop flag and the count of failed
 * handshakes are shared under m_mutex. Stop shuts the sockets down to unblock handlers, then joins
 * the threads.
 */
#include "support/TestTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "support/LoopbackListener.h"

namespace tarvo_test {

namespace {

constexpr int kSocketTimeoutSeconds = 10;

} // namespace

std::string TestTlsPeer::ReadSome(std::size_t max) {
    std::string buffer(max, '\0');
    const long got = m_ssl ? SSL_read(m_ssl, buffer.data(), static_cast<int>(max))
                           : recv(m_fd, buffer.data(), max, 0);
    // End of stream, error and timeout all come back as an empty string.
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

std::string TestTlsPeer::ReadExactly(std::size_t n) {
    std::string got;
    while (got.size() < n) {
        // Asks only for what is still missing, so later bytes stay for the next call: for n = 10,
        // after a part of 4 it asks for 6. The result is shorter than n when the peer stops early.
        const std::string part = ReadSome(n - got.size());
        if (part.empty()) {
            break;
        }
        got += part;
    }
    return got;
}

bool TestTlsPeer::Write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long count =
            m_ssl ? SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                  : send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

void TestTlsPeer::CloseNotify() {
    // Serve sends no close_notify itself, so a handler that skips this call ends the TLS stream
    // with a bare TCP close.
    if (m_ssl) {
        SSL_shutdown(m_ssl);
    }
}

std::string TestTlsPeer::ServerName() const {
    // The name the client sent by SNI; empty on plain connections and when it sent none.
    const char* name = m_ssl ? SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
}

TestTlsServer::TestTlsServer(const TestCertificates* tls, TestTlsHandler handler)
    : m_handler(std::move(handler)) {
    signal(SIGPIPE, SIG_IGN); // SSL_write cannot pass MSG_NOSIGNAL
    if (tls != nullptr) {
        m_context = tls->ServerContext();
        if (!m_context) {
            return;
        }
    }
    LoopbackListener listener(16);
    if (!listener.valid()) {
        return;
    }
    m_port = listener.port();
    m_listenFd = listener.Release();
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

TestTlsServer::~TestTlsServer() {
    Stop();
}

int TestTlsServer::failedHandshakes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failedHandshakes;
}

void TestTlsServer::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (int fd : m_openFds) {
            shutdown(fd, SHUT_RDWR); // wakes blocked reads; Serve closes the fd
        }
        threads.swap(m_threads);
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads); // accepted while stopping
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
}

void TestTlsServer::AcceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
        }
        pollfd watch{m_listenFd, POLLIN, 0};
        // The timeout bounds how long Stop waits for this thread, as nothing else wakes the poll.
        if (poll(&watch, 1, 50) != 1) {
            continue;
        }
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        timeval timeout{kSocketTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked again under the lock that registers the socket: after Stop has walked m_openFds,
        // a new connection would no longer be shut down.
        if (m_stopping) {
            close(fd);
            return;
        }
        m_openFds.insert(fd);
        m_threads.emplace_back([this, fd] { Serve(fd); });
    }
}

void TestTlsServer::Serve(int fd) {
    olm::SslPtr ssl;
    bool ready = true;
    if (m_context) {
        ssl.reset(SSL_new(m_context.get()));
        ready = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
        if (!ready) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Also counts handshakes cut off by Stop or by the socket timeout. The count is raised
            // before the socket is closed.
            ++m_failedHandshakes;
        }
    }
    if (ready) {
        // The peer borrows the socket and the TLS session, which are both released right after the
        // handler, so the handler must not keep them.
        TestTlsPeer peer(fd, ssl.get());
        m_handler(peer);
    }
    ssl.reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out before the close, so that Stop cannot shut down a reused descriptor number.
        m_openFds.erase(fd);
    }
    close(fd);
}

} // namespace tarvo_test
