#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "olm/UniqueFd.h"

namespace tarvo_test {

// A TCP socket of a test's own on 127.0.0.1 (or ::1): bound to `port` (0: one
// the kernel picks) and listening with `backlog`, or, with kBoundOnly, bound
// but never listening, so that the port refuses connections while it is held.
// A fixed port is bound with SO_REUSEADDR (connections of a stopped server may
// still sit in TIME_WAIT on it). port() is 0 when the socket could not be set up.
class LoopbackListener {
  public:
    static constexpr int kBoundOnly = -1;

    explicit LoopbackListener(int backlog = SOMAXCONN, int port = 0, int family = AF_INET);

    bool valid() const { return m_port != 0; }
    int port() const { return m_port; }
    int fd() const { return m_fd.get(); }

    // The first connection waiting to be accepted within `limit`; invalid when none came.
    olm::CUniqueFd Accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Connects to the listener until a connect no longer completes (best with
    // backlog 0): its accept queue is then full and the next connect to it hangs
    // in SYN without leaving the machine. The connections are held until the
    // listener goes. False when every connect completed.
    bool FillAcceptQueue();
    // Lets the port go.
    void Close();
    // Hands the socket over to a caller that closes it itself (-1 when there is none).
    int Release();

  private:
    olm::CUniqueFd m_fd;
    int m_family;
    int m_port = 0;
    std::vector<olm::CUniqueFd> m_fillers;
};

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(int port);

// A port of 127.0.0.1 (AF_INET6: ::1) that was free a moment ago; 0 when none
// could be bound (::1 missing on the machine, say).
int FreeLoopbackPort(int family = AF_INET);

} // namespace tarvo_test
