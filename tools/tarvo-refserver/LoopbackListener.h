#pragma once

#include <string>

#include "olm/UniqueFd.h"

// A non-blocking TCP listening socket on 127.0.0.1.
class CLoopbackListener {
  public:
    // Listens on `port` (0: a free one) and reports the port bound. False with
    // the system's reason.
    static bool Listen(int port, olm::CUniqueFd& fd, int& boundPort, std::string& error);
};
