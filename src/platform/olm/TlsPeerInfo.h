#pragma once

#include <string>

namespace olm {

// What the verified peer presented, for diagnostics.
struct TlsPeerInfo {
    std::string protocol; // "TLSv1.3"
    std::string cipher;
    std::string subject;
    std::string issuer;
    std::string notAfter;
    std::string verifiedName;
};

} // namespace olm
