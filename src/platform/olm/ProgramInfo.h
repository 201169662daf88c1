#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

// What every program of the project says about itself and where it belongs.
class OLM_API CProgramInfo {
  public:
    // True when the command line is just "--version".
    static bool AsksVersion(int argc, const char* const* argv);
    // "PROGRAM VERSION\n", the project's version.
    static std::string VersionLine(const std::string& program);
    // The application directory a program of an installation belongs to: the
    // directory of `exePath` when it holds conf/ (the package's layout), else "".
    static std::string AppDirOf(const std::string& exePath);
    // AppDirOf the running executable (symbolic links on the way resolved).
    static std::string InstalledAppDir();
};

} // namespace olm
