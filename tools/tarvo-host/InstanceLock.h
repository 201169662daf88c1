#pragma once

#include <sys/types.h>

#include <string>

#include "olm/FileLock.h"

// One tarvo-host per application directory: a write lock on DIR/run/tarvo-host.pid,
// held for the life of the object (the kernel drops it when the process ends).
// The file holds the pid of the holder.
class CInstanceLock {
  public:
    enum Result { kTaken, kHeldByOther, kFailed };

    // `holder` is the pid of the running host when another holds the lock (0 when
    // it cannot be told); `error` a one-line reason on kFailed.
    Result Acquire(const std::string& runDir, pid_t& holder, std::string& error);

  private:
    olm::CFileLock m_lock;
};
