#pragma once

#include <string>

namespace olm {

// How a TCP session runs inside TLS. There is no way to skip verification: the
// peer's chain must lead to a root in caFile and be issued for verifyName (a
// host name, also sent as SNI, or an IP literal checked against the certificate's
// addresses).
struct TlsClientConfig {
    bool enabled = false;
    std::string caFile;
    std::string verifyName;
    int handshakeMs = 5000; // counted after the TCP connect
    int sendMs = 10000;     // one write, every record of it
};

} // namespace olm
