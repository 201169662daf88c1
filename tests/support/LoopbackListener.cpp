/*
 * Provides loopback TCP sockets for tests, over IPv4 or IPv6. The constructor does all the setup
 * and reads back the port; if a step fails, the descriptor is left invalid, which Accept checks.
 * FillAcceptQueue connects to the listener's own port and keeps those sockets in m_fillers, which
 * Release and Close drop.
 */
#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

namespace tarvo_test {

namespace {

// The loopback address of `family` on `port`, with its length.
socklen_t Loopback(int family, int port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof(storage));
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof(v6);
    }
    reinterpret_cast<sockaddr_in&>(storage) = LoopbackAddress(port);
    return sizeof(sockaddr_in);
}

int PortOf(const sockaddr_storage& storage) {
    return storage.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

} // namespace

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

LoopbackListener::LoopbackListener(int backlog, int port, int family)
    : m_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_family(family) {
    sockaddr_storage address{};
    socklen_t length = Loopback(family, port, address);
    const int reuse = 1;
    // The steps stop at the first failure. Address reuse has to be set before bind, and matters
    // for a fixed port that old connections may still occupy; for port 0 the system picks a free
    // one, which getsockname then reports.
    if (!m_fd.valid() ||
        (port != 0 &&
         ::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) ||
        ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (backlog != kBoundOnly && ::listen(m_fd.get(), backlog) != 0) ||
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_fd.reset();
        return;
    }
    m_port = PortOf(address);
}

olm::CUniqueFd LoopbackListener::Accept(std::chrono::milliseconds limit) const {
    pollfd watch{m_fd.get(), POLLIN, 0};
    // Polling first bounds the wait, since accept4 on this blocking socket could wait forever.
    if (!m_fd.valid() || ::poll(&watch, 1, static_cast<int>(limit.count())) != 1) {
        return olm::CUniqueFd();
    }
    return olm::CUniqueFd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool LoopbackListener::FillAcceptQueue() {
    // Linux completes backlog + 1 connections that nobody accepts: with a backlog of 1, two
    // fillers connect and the third hangs, giving true. A backlog above 2 outlasts the four tries
    // and gives false.
    for (int i = 0; i < 4; ++i) {
        olm::CUniqueFd filler(::socket(m_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_storage target{};
        const socklen_t length = Loopback(m_family, m_port, target);
        ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&target), length);
        pollfd watch{filler.get(), POLLOUT, 0};
        const bool completed = ::poll(&watch, 1, 300) == 1;
        // Kept open, the hanging one too, so that the queue stays full after the return.
        m_fillers.push_back(std::move(filler));
        if (!completed) {
            return true; // this one hangs: the queue is full
        }
    }
    return false;
}

int LoopbackListener::Release() {
    m_fillers.clear();
    return m_fd.release();
}

void LoopbackListener::Close() {
    m_fillers.clear();
    m_fd.reset();
}

int FreeLoopbackPort(int family) {
    // The temporary closes its socket on return, so the port is free to bind but not reserved.
    return LoopbackListener(LoopbackListener::kBoundOnly, 0, family).port();
}

} // namespace tarvo_test
