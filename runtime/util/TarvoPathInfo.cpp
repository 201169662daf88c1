/*
 * Derives the program's client, configuration and update locations from its application directory,
 * the last two lying two levels above it and returned as absolute paths.
 */
#include "olm/TarvoPathInfo.h"

#include "olm/ToolUtil.h"

namespace olm {

std::string CTarvoPathInfo::GetTarvoClientPath() {
    return CToolUtil::GetApplicationDirPath();
}

std::string CTarvoPathInfo::GetGlobalCfgPath() {
    return CToolUtil::GetAbsolutePath(CToolUtil::GetApplicationDirPath() + "/../../globalcfg");
}

std::string CTarvoPathInfo::GetUpdatePath() {
    return CToolUtil::GetAbsolutePath(CToolUtil::GetApplicationDirPath() + "/../../tarvo_update");
}

} // namespace olm
