#include "SocketTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "olm/Clock.h"
#include "olm/Resolver.h"

namespace olm {

namespace {

long long NowMs() {
    return Clock().MonotonicMs();
}

// These errors mean "nothing right now", not a broken connection, so Available and Read turn them
// into 0.
bool IsTransient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The port is written only for IPv4 and IPv6; for another family it keeps the caller's value,
// which LocalAddress has set to 0.
std::string AddressText(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = ntohs(v4.sin_port);
        return inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) ? text : "";
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = ntohs(v6.sin6_port);
        return inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) ? text : "";
    }
    return "";
}

// Fills `address` (pointing into `storage`) for a numeric address text.
bool ToAddress(const std::string& text, int port, sockaddr_storage& storage, addrinfo& address) {
    address.ai_socktype = SOCK_STREAM;
    address.ai_protocol = IPPROTO_TCP;
    address.ai_addr = reinterpret_cast<sockaddr*>(&storage);
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        address.ai_family = AF_INET;
        address.ai_addrlen = sizeof(v4);
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        address.ai_family = AF_INET6;
        address.ai_addrlen = sizeof(v6);
        return true;
    }
    return false;
}

} // namespace

CSocketTransport::CSocketTransport(const SocketTransportLimits& limits)
    : m_limits(limits), m_abortEvent(CEventFd::Open()) {}

void CSocketTransport::Abort() {
    m_bAborted.store(true);
    m_abortEvent.Signal();
}

// The time limit applies per address, so three silent addresses can take three times
// connectMsPerAddress, plus the lookup. When each attempt fails, LastError holds the error of the
// last one.
bool CSocketTransport::Connect(const std::string& host, int port) {
    Close();
    m_lastError = 0;
    if (m_bAborted.load()) {
        Fail(ECANCELED);
        return false;
    }
    // Checked before ToAddress narrows the port to 16 bits, where 65536 would become 0.
    if (host.empty() || port <= 0 || port > 65535) {
        Fail(EINVAL);
        return false;
    }
    // An address text needs no resolver: a lookup would page in the resolver's
    // and name services' code for the answer the text already is.
    std::vector<std::string> found{host};
    std::string error;
    if (!IsAddressLiteral(host) && !Resolver().Resolve(host, found, error)) {
        Fail(EHOSTUNREACH);
        return false;
    }
    bool tried = false;
    for (const std::string& text : found) {
        if (m_bAborted.load()) {
            break;
        }
        sockaddr_storage storage{};
        addrinfo address{};
        if (!ToAddress(text, port, storage, address)) {
            continue;
        }
        tried = true;
        CUniqueFd fd = ConnectOne(address);
        if (fd.valid()) {
            m_fd = std::move(fd);
            // Drops the error an earlier address may have left.
            m_lastError = 0;
            return true;
        }
    }
    if (!tried && !m_bAborted.load()) {
        Fail(EHOSTUNREACH); // the resolver gave nothing that is an address
    }
    return false;
}

// Returns an empty CUniqueFd on failure, with the error stored; the local owner closes the
// unfinished socket on each early return.
CUniqueFd CSocketTransport::ConnectOne(const addrinfo& address) {
    CUniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol));
    if (!fd.valid()) {
        Fail(errno);
        return {};
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            Fail(errno);
            return {};
        }
        if (!WaitWritable(fd.get(), NowMs() + m_limits.connectMsPerAddress)) {
            return {};
        }
        // Writable only means the attempt has ended. SO_ERROR tells how: 0 for connected, or a
        // code such as ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            Fail(error ? error : errno);
            return {};
        }
    }
    if (!SetBlocking(fd.get())) {
        return {};
    }
    // The result is ignored because the connection works without this option; small writes may
    // just be delayed.
    int noDelay = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return fd;
}

// Waits until the socket is ready for `events` or the deadline passes. Each poll
// is bounded by the time left, so a clock that stands still still ends the wait.
bool CSocketTransport::WaitFor(int fd, short events, long long deadlineMs) {
    for (;;) {
        long long remaining = deadlineMs - NowMs();
        if (remaining <= 0) {
            Fail(ETIMEDOUT);
            return false;
        }
        pollfd watch[2] = {{fd, events, 0}, {m_abortEvent.get(), POLLIN, 0}};
        const nfds_t count = m_abortEvent.valid() ? 2 : 1;
        int ready =
            ::poll(watch, count, static_cast<int>(remaining > INT_MAX ? INT_MAX : remaining));
        if (m_bAborted.load()) {
            Fail(ECANCELED);
            return false;
        }
        if (ready > 0) {
            return true; // the abort event is written only after the flag is set
        }
        if (ready == 0) {
            Fail(ETIMEDOUT);
            return false;
        }
        if (errno != EINTR) {
            Fail(errno);
            return false;
        }
    }
}

bool CSocketTransport::SetBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

void CSocketTransport::Close() {
    m_fd.reset();
}

bool CSocketTransport::IsOpen() const {
    return m_fd.valid();
}

// Returns the number of queued bytes, 0 for none, or -1 with the error stored. peerClosed
// separates an orderly close from a quiet connection. The poll has a zero timeout, so this doesn't
// wait.
int CSocketTransport::Available(bool& peerClosed) {
    peerClosed = false;
    if (!IsOpen()) {
        return Fail(ENOTCONN);
    }
    pollfd watch{m_fd.get(), POLLIN, 0};
    int ready = ::poll(&watch, 1, 0);
    if (ready < 0) {
        return errno == EINTR ? 0 : Fail(errno);
    }
    if (ready == 0) {
        return 0;
    }
    if (watch.revents & POLLNVAL) {
        return Fail(EBADF);
    }
    // poll reports POLLERR without being asked. It is handled before the queue is counted, so a
    // socket error takes precedence over bytes still waiting.
    if (watch.revents & POLLERR) {
        return FailWithSocketError();
    }
    int queued = 0;
    if (::ioctl(m_fd.get(), FIONREAD, &queued) != 0) {
        return Fail(errno);
    }
    // Queued bytes come before the close check, so data the peer sent just before closing can
    // still be read.
    if (queued > 0) {
        return queued;
    }
    // Readable with nothing queued: an orderly close, or an error the peek reports.
    char probe = 0;
    ssize_t peeked = ::recv(m_fd.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
        peerClosed = true;
        return 0;
    }
    // Data arrived between the count and the peek. The peek left it queued, so a following Read
    // gets it.
    if (peeked > 0) {
        return static_cast<int>(peeked);
    }
    return IsTransient(errno) ? 0 : Fail(errno);
}

int CSocketTransport::Read(char* buf, int n) {
    if (!IsOpen()) {
        return Fail(ENOTCONN);
    }
    if (!buf || n <= 0) {
        return 0;
    }
    ssize_t got = ::recv(m_fd.get(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT);
    if (got >= 0) {
        return static_cast<int>(got); // 0: the peer closed; Available reports it
    }
    return IsTransient(errno) ? 0 : Fail(errno);
}

bool CSocketTransport::Write(const char* data, std::size_t n) {
    return WriteWithin(data, n, m_limits.sendMs);
}

bool CSocketTransport::WaitReadable(int limitMs) {
    if (!IsOpen()) {
        Fail(ENOTCONN);
        return false;
    }
    return WaitFor(m_fd.get(), POLLIN, NowMs() + limitMs);
}

bool CSocketTransport::WriteWithin(const char* data, std::size_t n, int limitMs) {
    if (!IsOpen()) {
        Fail(ENOTCONN);
        return false;
    }
    const long long deadline = NowMs() + limitMs;
    std::size_t sent = 0;
    while (sent < n) {
        ssize_t wrote = ::send(m_fd.get(), data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(m_fd.get(), deadline)) {
                return false;
            }
            continue;
        }
        Fail(wrote < 0 ? errno : EIO);
        return false;
    }
    return true;
}

// The upper bound, 2147483 seconds, keeps the milliseconds within int range. A refused argument
// leaves LastError unchanged.
bool CSocketTransport::SetUserTimeout(int seconds) {
    if (!IsOpen() || seconds < 0 || seconds > INT_MAX / 1000) {
        return false;
    }
    unsigned int timeoutMs = static_cast<unsigned int>(seconds) * 1000U;
    if (::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof(timeoutMs)) !=
        0) {
        Fail(errno);
        return false;
    }
    return true;
}

std::string CSocketTransport::LocalAddress(int& port) const {
    port = 0;
    if (!IsOpen()) {
        return "";
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "";
    }
    return AddressText(address, port);
}

// Successful reads and writes don't reset this; Connect does.
int CSocketTransport::LastError() const {
    return m_lastError;
}

// Reading SO_ERROR also clears it in the kernel, so the code is kept in m_lastError at once.
int CSocketTransport::FailWithSocketError() {
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return Fail(error ? error : EIO);
}

// The -1 lets int methods return the failure directly; bool methods ignore it.
int CSocketTransport::Fail(int error) {
    m_lastError = error;
    return -1;
}

std::unique_ptr<ITcpTransport> MakeSocketTransport() {
    return std::make_unique<CSocketTransport>();
}

std::unique_ptr<ITcpTransport> MakeSocketTransport(const SocketTransportLimits& limits) {
    return std::make_unique<CSocketTransport>(limits);
}

} // namespace olm
