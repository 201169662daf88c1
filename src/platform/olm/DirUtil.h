#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

class OLM_API CDirUtil {
  public:
    static bool IsDir(const std::string& path);
    // Creates the directory and its missing parents (mode 0755).
    static bool MakeDirPath(const std::string& path);
    // Makes `path` a directory of the process's own (created 0700 when missing)
    // and checks one that exists: it must be a real directory, not a symlink,
    // owned by the effective uid and writable by nobody else. False with a
    // one-line reason otherwise.
    static bool PreparePrivateDir(const std::string& path, std::string& error);
};

} // namespace olm
