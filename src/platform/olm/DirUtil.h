#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

class OLM_API CDirUtil {
  public:
    static bool IsDir(const std::string& path);
    // Creates the directory and its missing parents (mode 0755).
    static bool MakeDirPath(const std::string& path);
};

} // namespace olm
