#pragma once

#include <string>

#include "olm/UniqueFd.h"

// Holds DIR/server.lock with flock for the life of the server, so a second
// server on the same directory refuses to start instead of taking over its
// files. The lock goes with the process, also when it is killed.
class CDirLock {
  public:
    // False with a reason when the directory is held by another server.
    bool Acquire(const std::string& dir, std::string& error);

  private:
    olm::CUniqueFd m_fd;
};
