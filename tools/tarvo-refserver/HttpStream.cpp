#include "HttpStream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "olm/Clock.h"

namespace {

constexpr int64_t kSliceMs = 100;
constexpr unsigned char kTlsHandshake = 0x16;

} // namespace

CHttpStream::CHttpStream(int fd, const std::atomic<bool>& stop) : m_fd(fd), m_stop(stop) {}

CHttpStream::~CHttpStream() = default;

// With 250 ms left the polls last up to 100, 100 and 50 ms, so a stop is seen within about 100 ms.
// True may also mean an error or hang-up on the socket; the caller's next read or write finds out
// which.
bool CHttpStream::Wait(short events, int64_t deadlineMs) const {
    while (!m_stop.load()) {
        const int64_t left = deadlineMs - olm::Clock().MonotonicMs();
        if (left <= 0) {
            return false;
        }
        pollfd p{m_fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSliceMs)));
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool CHttpStream::WaitForTls(int rc, int64_t deadlineMs) const {
    switch (SSL_get_error(m_ssl.get(), rc)) {
    case SSL_ERROR_WANT_READ:
        return Wait(POLLIN, deadlineMs);
    case SSL_ERROR_WANT_WRITE:
        return Wait(POLLOUT, deadlineMs);
    default:
        return false;
    }
}

bool CHttpStream::Begin(SSL_CTX* context, int64_t deadlineMs) {
    unsigned char first = 0;
    while (true) {
        if (!Wait(POLLIN, deadlineMs)) {
            return false;
        }
        const ssize_t n = ::recv(m_fd, &first, 1, MSG_PEEK);
        if (n == 1) {
            break;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        }
    }
    if (first != kTlsHandshake) {
        return true;
    }
    m_ssl.reset(context != nullptr ? SSL_new(context) : nullptr);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl.get(), m_fd) != 1) {
        return false;
    }
    while (true) {
        ERR_clear_error();
        const int rc = SSL_accept(m_ssl.get());
        if (rc == 1) {
            return true;
        }
        if (!WaitForTls(rc, deadlineMs)) {
            return false;
        }
    }
}

long CHttpStream::Read(char* buffer, std::size_t size, int64_t deadlineMs) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 64 * 1024));
    while (true) {
        if (m_ssl != nullptr) {
            ERR_clear_error();
            const int rc = SSL_read(m_ssl.get(), buffer, chunk);
            if (rc > 0) {
                return rc;
            }
            if (SSL_get_error(m_ssl.get(), rc) == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            if (!WaitForTls(rc, deadlineMs)) {
                return -1;
            }
            continue;
        }
        const ssize_t n = ::recv(m_fd, buffer, static_cast<std::size_t>(chunk), 0);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            !Wait(POLLIN, deadlineMs)) {
            return -1;
        }
    }
}

bool CHttpStream::Write(const std::string& bytes, int64_t deadlineMs) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = std::min<std::size_t>(bytes.size() - done, 256 * 1024);
        if (m_ssl != nullptr) {
            ERR_clear_error();
            const int rc = SSL_write(m_ssl.get(), bytes.data() + done, static_cast<int>(left));
            if (rc > 0) {
                done += static_cast<std::size_t>(rc);
            } else if (!WaitForTls(rc, deadlineMs)) {
                return false;
            }
            continue;
        }
        const ssize_t n = ::send(m_fd, bytes.data() + done, left, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                   !Wait(POLLOUT, deadlineMs)) {
            return false;
        }
    }
    return true;
}

void CHttpStream::ShutdownWrite() {
    if (m_ssl != nullptr) {
        SSL_shutdown(m_ssl.get());
    }
    ::shutdown(m_fd, SHUT_WR);
}

void CHttpStream::WaitForClose(int64_t deadlineMs) {
    char sink[4096];
    while (Read(sink, sizeof(sink), deadlineMs) > 0) {
    }
}
