#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Fills `storage` for a numeric IPv4 or IPv6 address text; its length, 0 when
// the text is neither.
socklen_t ToSocketAddress(const std::string& text, int port, sockaddr_storage& storage) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        return sizeof(v4);
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof(v6);
    }
    return 0;
}

} // namespace

bool CLoopbackListener::IsListenAddress(const std::string& address) {
    sockaddr_storage storage{};
    return ToSocketAddress(address, 0, storage) != 0;
}

std::string CLoopbackListener::Endpoint(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string CLoopbackListener::PeerText(const sockaddr_storage& peer) {
    char ip[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof(ip));
        return Endpoint(ip, ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof(ip));
    return Endpoint(ip, ntohs(v4.sin_port));
}

bool CLoopbackListener::Listen(const std::string& address, int port, olm::CUniqueFd& fd,
                               int& boundPort, std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = ToSocketAddress(address, port, storage);
    if (length == 0) {
        error = "cannot listen on " + address + ": not an IPv4 or IPv6 address";
        return false;
    }
    fd.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        error = "cannot listen on " + Endpoint(address, port) + ": " + std::strerror(errno);
        fd.reset();
        return false;
    }
    boundPort = ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    return true;
}
