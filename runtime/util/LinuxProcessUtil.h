#pragma once

#include <sys/types.h>

#include "olm/ProcessUtil.h"

namespace olm {

// The built-in process utility: reads /proc. A process matches a name when its
// comm (/proc/<pid>/comm) or the base name of its executable (/proc/<pid>/exe)
// equals it; zombies do not count. The flag arguments are accepted and ignored.
class CLinuxProcessUtil : public IProcessUtil {
  public:
    // IProcessUtil
    bool IsProcessExist(const std::string& name, int flag) override;
    // max <= 0 means no limit.
    std::vector<int64_t> GetProcessIdsByName(const std::string& name, int max, int flag) override;
    // Never signals the calling process. SIGTERM, up to ~3 s for them to go, then
    // SIGKILL and up to ~2 s more; true when no other process of the name is left.
    bool KillProcessByName(const std::string& name, int flag) override;

  private:
    static bool IsLiveProcessNamed(pid_t pid, const std::string& name);
    static std::vector<pid_t> OthersNamed(const std::string& name);
    // Polls every 100 ms, at most `polls` times, until none of `pids` is left.
    static std::vector<pid_t> WaitUntilGone(std::vector<pid_t> pids, const std::string& name,
                                            int polls);
};

} // namespace olm
