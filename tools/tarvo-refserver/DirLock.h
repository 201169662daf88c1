#pragma once

#include <string>

#include "olm/FileLock.h"

// Holds a write lock on DIR/server.lock for the life of the server, so a second
// server on the same directory refuses to start instead of taking over its
// files. The lock goes with the process, also when it is killed.
class CDirLock {
  public:
    // False with a reason when the directory is held by another server.
    bool Acquire(const std::string& dir, std::string& error);

  private:
    olm::CFileLock m_lock;
};
