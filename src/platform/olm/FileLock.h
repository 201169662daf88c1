#pragma once

#include <sys/types.h>

#include <string>

#include "common/Export.h"
#include "olm/UniqueFd.h"

namespace olm {

// An exclusive fcntl write lock on a whole file, held for the life of the object;
// the kernel drops it when the process ends, also when it is killed. fcntl rather
// than flock because a refusal can then name the holder's pid. The lock belongs
// to the process: closing another descriptor of the same file in this process
// drops it, so the file is opened here only.
class OLM_API CFileLock {
  public:
    enum Result { kTaken, kHeldByOther, kFailed };

    // Opens `path` (created with mode 0600, never through a symlink) and locks it
    // without waiting. On kHeldByOther `holder` is the holder's pid (0 when it
    // cannot be told); on kFailed `error` is a one-line reason.
    Result Acquire(const std::string& path, pid_t& holder, std::string& error);
    // Replaces the held file's text with this process's pid and a newline. False
    // with a reason when it cannot.
    bool WriteOwnPid(std::string& error);
    void Release();

  private:
    std::string m_path;
    CUniqueFd m_fd;
};

} // namespace olm
