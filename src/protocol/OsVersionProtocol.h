#pragma once

#include <string>

// Builds the message "T_MSG_OS_VERSION": {"os_version": <the host's OS text>}.
class COsVersionProtocol {
  public:
    COsVersionProtocol() = default;
    ~COsVersionProtocol() = default;

    static bool Serialize(std::string& type, std::string& data);
};
