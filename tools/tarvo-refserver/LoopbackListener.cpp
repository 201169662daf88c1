/*
 * Opens the socket with a chain of calls that stops at the first failure, so one branch reports
 * the system's reason and closes the descriptor.
 */
#include "LoopbackListener.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

bool CLoopbackListener::Listen(int port, olm::CUniqueFd& fd, int& boundPort, std::string& error) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // getsockname comes last and overwrites `address`: with port 0, sin_port then holds the port
    // the system picked, which is what boundPort reports.
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        fd.reset();
        return false;
    }
    boundPort = ntohs(address.sin_port);
    return true;
}
