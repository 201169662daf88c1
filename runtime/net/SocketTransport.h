#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "olm/EventFd.h"
#include "olm/TcpClientSession.h"
#include "olm/UniqueFd.h"

struct addrinfo;

namespace olm {

// ITcpTransport over a real TCP socket. Connects non-blocking with a per-address
// time limit, then runs the socket in blocking mode with TCP_NODELAY; reads never
// block (MSG_DONTWAIT) and writes finish within a total time limit.
class CSocketTransport : public ITcpTransport {
  public:
    explicit CSocketTransport(const SocketTransportLimits& limits = SocketTransportLimits());

    // ITcpTransport
    bool Connect(const std::string& host, int port) override;
    void Close() override;
    bool IsOpen() const override;
    int Available(bool& peerClosed) override;
    int Read(char* buf, int n) override;
    bool Write(const char* data, std::size_t n) override;
    bool WriteWithin(const char* data, std::size_t n, int limitMs) override;
    bool WaitReadable(int limitMs) override;
    int ReadinessFd() const override { return m_fd.get(); }
    bool SetUserTimeout(int seconds) override;
    std::string LocalAddress(int& port) const override;
    int LastError() const override;
    void Abort() override;

  private:
    CUniqueFd ConnectOne(const addrinfo& address);
    bool WaitWritable(int fd, long long deadlineMs) { return WaitFor(fd, POLLOUT, deadlineMs); }
    bool WaitFor(int fd, short events, long long deadlineMs);
    bool SetBlocking(int fd);
    int FailWithSocketError();
    int Fail(int error);

    SocketTransportLimits m_limits;
    CUniqueFd m_fd;
    int m_lastError = 0;
    std::atomic<bool> m_bAborted{false};
    CEventFd m_abortEvent; // an eventfd a connect wait watches; Abort makes it readable
};

} // namespace olm
