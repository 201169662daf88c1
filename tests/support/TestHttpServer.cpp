/*
 * Answers HTTP or HTTPS requests on loopback with a test's handler, one request per connection. An
 * accept thread gives each socket a thread of its own, which does the TLS handshake if
 * certificates were given, reads and records the request, runs the handler, waits out the stall
 * and writes the answer. m_mutex guards the stop flag, the open sockets, the connection threads
 * and the recorded requests; Stop sets the flag, shuts the sockets down and joins the threads. The
 * certificates and their TLS context are made here too, as is a bound port that refuses
 * connections.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/pem.h>

#include "CertificateAuthority.h"
#include "support/LoopbackListener.h"

namespace tarvo_test {

namespace {

// ReadRequest checks this before each further read of up to 16 KiB, so a head that ends within the
// last chunk may be a little longer and still be accepted.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Bounds each blocking receive and send, so a client that goes quiet cannot hold its connection
// thread, and the join in Stop, forever.
constexpr int kSocketTimeoutSeconds = 10;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 0x7F can be;
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(" \t");
    // For " 5\t" first and last are both 1, so the count is 1 and the result is "5".
    return text.substr(first, last - first + 1);
}

// ---- sockets ----

void SetSocketTimeouts(int fd) {
    timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

const char* ReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

std::string TestHttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::string();
}

TestCertificates TestCertificates::Generate(long validForSeconds, long validFromSeconds) {
    CCertificateAuthority authority;
    // Create and IssueServer take the start before the duration, the reverse of this function's
    // own parameters. Both certificates get the same window.
    if (!authority.Create("tarvo test CA", validFromSeconds, validForSeconds)) {
        return {};
    }
    const CCertificateAuthority::stIssued server =
        authority.IssueServer("127.0.0.1", validFromSeconds, validForSeconds);
    TestCertificates result;
    result.caCertPem = authority.RootPem();
    result.serverCertPem = CCertificateAuthority::CertificatePem(server.certificate.get());
    result.serverKeyPem = CCertificateAuthority::PrivateKeyPem(server.key.get());
    // All or nothing: a partly filled set is never returned.
    if (result.caCertPem.empty() || result.serverCertPem.empty() || result.serverKeyPem.empty()) {
        return {};
    }
    return result;
}

olm::SslCtxPtr TestCertificates::ServerContext() const {
    olm::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    olm::BioPtr certBio(
        BIO_new_mem_buf(serverCertPem.data(), static_cast<int>(serverCertPem.size())));
    olm::BioPtr keyBio(BIO_new_mem_buf(serverKeyPem.data(), static_cast<int>(serverKeyPem.size())));
    olm::X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
    olm::EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                               : nullptr);
    // The context takes its own references to the certificate and key, so the local handles may be
    // freed on return. The last check makes sure that the two belong together.
    if (!context || !cert || !key || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        return nullptr;
    }
    return context;
}

bool TestCertificates::writeCaFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << caCertPem;
    return static_cast<bool>(out);
}

// One accepted connection, plain or TLS.
struct TestHttpServer::Connection {
    int fd = -1;
    olm::SslPtr ssl;
    std::string buffered; // bytes read past what has been consumed

    // Folds end of stream, timeout and error into -1, so callers only tell data from no data.
    long Read(char* data, std::size_t size) {
        if (ssl) {
            const int count = SSL_read(ssl.get(), data, static_cast<int>(size));
            return count > 0 ? count : -1;
        }
        const ssize_t count = recv(fd, data, size, 0);
        return count > 0 ? static_cast<long>(count) : -1;
    }

    bool WriteAll(const std::string& bytes) {
        std::size_t sent = 0;
        // A send may take only part of the bytes, so the loop goes on from what was accepted. An
        // empty string succeeds without any call, which matters for an empty response body.
        while (sent < bytes.size()) {
            long count = 0;
            if (ssl) {
                // SSL_write takes an int length; capping each call at 1 MiB keeps the cast in
                // range for a body of any size.
                count = SSL_write(
                    ssl.get(), bytes.data() + sent,
                    static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
            } else {
                count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            }
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Reads until `buffered` holds at least `size` bytes.
    bool Fill(std::size_t size) {
        char chunk[16 * 1024];
        // May buffer more than asked for, since each read takes whatever has arrived up to the
        // chunk size. On failure the bytes read so far stay in `buffered`.
        while (buffered.size() < size) {
            const long count = Read(chunk, sizeof(chunk));
            if (count <= 0) {
                return false;
            }
            buffered.append(chunk, static_cast<std::size_t>(count));
        }
        return true;
    }
};

TestHttpServer::TestHttpServer(TestHttpHandler handler) : m_handler(std::move(handler)) {
    Start(nullptr);
}

TestHttpServer::TestHttpServer(TestHttpHandler handler, const TestCertificates& tls)
    : m_handler(std::move(handler)) {
    Start(&tls);
}

TestHttpServer::~TestHttpServer() {
    Stop();
}

void TestHttpServer::Start(const TestCertificates* tls) {
    // An answer written after the client gave up must not kill the test process
    // (SSL_write cannot pass MSG_NOSIGNAL).
    signal(SIGPIPE, SIG_IGN);
    if (tls != nullptr) {
        m_tls = tls->ServerContext();
        if (!m_tls) {
            return; // port() stays 0
        }
    }
    LoopbackListener listener(64);
    if (!listener.valid()) {
        return;
    }
    // Release keeps the socket open past the end of `listener`. Port and descriptor are set before
    // the thread starts, because AcceptLoop reads m_listenFd without the lock.
    m_port = listener.port();
    m_listenFd = listener.Release();
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

std::string TestHttpServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string TestHttpServer::url(const std::string& path) const {
    return std::string(m_tls ? "https://" : "http://") + hostPort() + path;
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can walk it while connection threads go on appending.
    return m_seen;
}

std::size_t TestHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.size();
}

void TestHttpServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (int fd : m_openFds) {
            shutdown(fd, SHUT_RDWR); // wakes blocked reads; Serve closes the fd
        }
    }
    m_stopped.notify_all();
    // The accept thread goes first: once it has ended, nothing adds to m_connections and the swap
    // below catches every thread.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    // Joined without the lock, because Serve needs m_mutex to take its descriptor out of m_openFds
    // before it can end.
    for (std::thread& connection : connections) {
        connection.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
}

void TestHttpServer::AcceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
        }
        pollfd listening{m_listenFd, POLLIN, 0};
        // Stop does not wake this poll, so the 20 ms timeout is what lets the loop notice
        // m_stopping.
        if (poll(&listening, 1, 20) <= 0) {
            continue;
        }
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        SetSocketTimeouts(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stop may have run since the check above and already walked m_openFds. A connection added
        // now would miss its shutdown, and Stop would have to wait for it.
        if (m_stopping) {
            close(fd);
            return;
        }
        // Registered under the same lock that starts the thread, so Serve cannot erase the
        // descriptor before it has been inserted.
        m_openFds.insert(fd);
        m_connections.emplace_back([this, fd] { Serve(fd); });
    }
}

void TestHttpServer::Serve(int fd) {
    Connection connection;
    connection.fd = fd;
    bool ready = true;
    if (m_tls) {
        connection.ssl.reset(SSL_new(m_tls.get()));
        ready = connection.ssl && SSL_set_fd(connection.ssl.get(), fd) == 1 &&
                SSL_accept(connection.ssl.get()) == 1;
    }
    TestHttpRequest request;
    if (ready && ReadRequest(connection, request)) {
        const TestHttpResponse response = Handle(request);
        WaitStall(response.stall);
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           ReasonPhrase(response.status) + "\r\n";
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        head += "Connection: close\r\n";
        // The handler's headers are added to the fixed ones and do not replace them.
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
        }
        head += "\r\n";
        if (connection.WriteAll(head) && connection.WriteAll(response.body) && connection.ssl) {
            SSL_shutdown(connection.ssl.get());
        }
    }
    connection.ssl.reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erased before the close: once closed, the number can be reused by the process, and Stop
        // would then shut down an unrelated descriptor.
        m_openFds.erase(fd);
    }
    close(fd);
}

bool TestHttpServer::ReadRequest(Connection& connection, TestHttpRequest& request) {
    std::size_t headEnd = std::string::npos;
    while ((headEnd = connection.buffered.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is buffered forces at least one read.
        if (connection.buffered.size() > kMaxHeaderBytes ||
            !connection.Fill(connection.buffered.size() + 1)) {
            return false;
        }
    }
    const std::string head = connection.buffered.substr(0, headEnd);
    connection.buffered.erase(0, headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
        return false;
    }
    request.method = requestLine.substr(0, firstSpace);
    // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4: "/a?x=1".
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // `head` ends without a line break, so for the last header lineEnd is npos; substr then
        // clamps the huge count to the end of the text and the loop stops. Lines without a colon
        // are skipped.
        const std::string line = head.substr(start, lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        }
    }

    const std::string lengthText = request.header("Content-Length");
    // A missing or non-numeric length counts as 0, which leaves the body empty.
    const std::size_t length =
        lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
    if (length > kMaxBodyBytes) {
        return false;
    }
    // A client that sent this header may hold its body back until it sees the interim answer, so
    // it has to go out before the body is read.
    if (length > 0 && EqualsIgnoreCase(request.header("Expect"), "100-continue") &&
        !connection.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
    }
    if (!connection.Fill(length)) {
        return false;
    }
    request.body = connection.buffered.substr(0, length);
    return true;
}

TestHttpResponse TestHttpServer::Handle(const TestHttpRequest& request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the handler runs, so a client that has its answer will find the request
        // already counted.
        m_seen.push_back(request);
    }
    try {
        // Runs without the lock: handlers of several connections may overlap, and a handler may
        // call requests(). An exception leaving the thread would end the process, so it becomes a
        // 500.
        return m_handler ? m_handler(request) : TestHttpResponse{};
    } catch (...) {
        return TestHttpResponse{500, "handler threw", {}, std::chrono::milliseconds(0)};
    }
}

void TestHttpServer::WaitStall(std::chrono::milliseconds stall) {
    if (stall.count() <= 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a stop that came before the wait as well as spurious wakeups.
    m_stopped.wait_for(lock, stall, [this] { return m_stopping; });
}

RefusingPort::RefusingPort() {
    LoopbackListener bound(LoopbackListener::kBoundOnly);
    m_port = bound.port();
    // Takes the socket from `bound`, whose end would otherwise free the port; it is held until the
    // destructor.
    m_fd = bound.Release();
}

RefusingPort::~RefusingPort() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

} // namespace tarvo_test
