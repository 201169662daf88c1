#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

// Processes by name (the executable's base name, from /proc).
class OLM_API IProcessUtil {
  public:
    virtual ~IProcessUtil() = default;
    virtual bool IsProcessExist(const std::string& name, int flag) = 0;
    virtual std::vector<int64_t> GetProcessIdsByName(const std::string& name, int max,
                                                     int flag) = 0;
    // Stops them (SIGTERM, then SIGKILL after a bounded wait); true when none is left.
    virtual bool KillProcessByName(const std::string& name, int flag) = 0;
};

OLM_API IProcessUtil* GetProcessUtil();
// nullptr restores the built-in one. The caller keeps ownership.
OLM_API void SetProcessUtilForTest(IProcessUtil* util);

} // namespace olm
