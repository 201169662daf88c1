#pragma once

#include <string>

// What an outbound envelope takes from the agent's configuration besides the
// message itself.
struct stEnvelopeContext {
    std::string strAppVersion;  // "app_version"
    std::string strIdentityIp;  // "ip"
    std::string strMachineUuid; // "uuid"
    std::string strDefaultKey;  // key of the outer cipher (classic mode)
    bool bNewMode = false;
};
