#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

// The id of the micro-VM sandbox the agent runs in.
class OLM_API CMicroVmSandboxInfo {
  public:
    // The trimmed content of "/run/sandbox/.SANDBOX_ID", or empty.
    static std::string GetSandboxId();
    // The same rule on another file (tests).
    static std::string GetSandboxIdFrom(const std::string& path);
};

} // namespace olm
