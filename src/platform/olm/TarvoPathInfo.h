#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

// The agent's directories (reached through CSingleton<olm::CTarvoPathInfo>).
// Client directory: the application directory. Global configuration directory:
// app + "/../../globalcfg". Update directory: app + "/../../tarvo_update".
class OLM_API CTarvoPathInfo {
  public:
    virtual ~CTarvoPathInfo() = default;
    virtual std::string GetTarvoClientPath();
    virtual std::string GetGlobalCfgPath();
    virtual std::string GetUpdatePath();
};

} // namespace olm
