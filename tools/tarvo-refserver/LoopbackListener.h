#pragma once

#include <sys/socket.h>

#include <string>

#include "olm/UniqueFd.h"

// A non-blocking TCP listening socket on one address (127.0.0.1 unless the
// command line names another, IPv4 or IPv6).
class CLoopbackListener {
  public:
    // Listens on `address`:`port` (port 0: a free one) and reports the port
    // bound. False with the system's reason.
    static bool Listen(const std::string& address, int port, olm::CUniqueFd& fd, int& boundPort,
                       std::string& error);
    // True for an address text Listen takes.
    static bool IsListenAddress(const std::string& address);
    // "address:port" ("[address]:port" for IPv6) of an accepted peer.
    static std::string PeerText(const sockaddr_storage& peer);
    // `address`:`port` written the same way.
    static std::string Endpoint(const std::string& address, int port);
};
