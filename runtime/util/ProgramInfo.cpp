#include "olm/ProgramInfo.h"

#include <sys/stat.h>

#include <cstring>

#include "olm/ToolUtil.h"

namespace olm {

bool CProgramInfo::AsksVersion(int argc, const char* const* argv) {
    return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

std::string CProgramInfo::VersionLine(const std::string& program) {
    return program + " " TARVO_VERSION "\n";
}

std::string CProgramInfo::AppDirOf(const std::string& exePath) {
    const std::string::size_type slash = exePath.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return std::string();
    }
    const std::string dir = exePath.substr(0, slash);
    struct stat st {};
    if (::stat((dir + "/conf").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::string();
    }
    return dir;
}

std::string CProgramInfo::InstalledAppDir() {
    return AppDirOf(CToolUtil::GetApplicationFilePath());
}

} // namespace olm
