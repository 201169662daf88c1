#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "olm/OpensslHandles.h"

// One accepted HTTP connection on a non-blocking socket, plain or TLS: the
// scheme is told from the first byte the client sends (0x16 opens a TLS
// handshake). Every wait is bounded by a deadline and ends early when `stop`
// is set.
class CHttpStream {
  public:
    CHttpStream(int fd, const std::atomic<bool>& stop);
    ~CHttpStream();

    // Waits for the first byte and, for TLS, completes the handshake. False when
    // nothing came in time or the handshake failed.
    bool Begin(SSL_CTX* context, int64_t deadlineMs);
    bool IsTls() const { return m_ssl != nullptr; }

    // Bytes read (> 0), 0 when the client closed, -1 on a time-out or an error.
    long Read(char* buffer, std::size_t size, int64_t deadlineMs);
    bool Write(const std::string& bytes, int64_t deadlineMs);
    // Ends the sending side (TLS: with a close notice), so the client sees the
    // end of the answer at once.
    void ShutdownWrite();
    // Waits until the client closes or the deadline passes (whatever it sends is
    // dropped).
    void WaitForClose(int64_t deadlineMs);

    CHttpStream(const CHttpStream&) = delete;
    CHttpStream& operator=(const CHttpStream&) = delete;

  private:
    // Waits for `events` in slices, so that `stop` is seen; false on time-out.
    bool Wait(short events, int64_t deadlineMs) const;
    // Waits as the TLS engine asks after `rc`; false when the call failed for good.
    bool WaitForTls(int rc, int64_t deadlineMs) const;

    int m_fd;
    const std::atomic<bool>& m_stop;
    olm::SslPtr m_ssl;
};
