#pragma once

#include <string>

// Builds the payload of the login message "T_MSG_LOGIN": versions, version
// details, host name, kernel and platform, and the local addresses. Stateless.
class CLoginProtocol {
  public:
    CLoginProtocol() = default;
    ~CLoginProtocol() = default;

    // type = "T_MSG_LOGIN", data = the compact JSON payload; false only when the
    // JSON cannot be written.
    static bool Serialize(std::string& type, std::string& data);

    // "lux64_" for a 64-bit pointer width, "lux32_" for any other.
    static std::string VersionPrefixFor(unsigned pointerBits);

    // The prefix for the pointer width of the running program, the client
    // version, "_", the size of the running executable.
    static bool GetClientVersionDetail(std::string& out);
    // The same prefix, the update version, "_", the size of the updater file.
    static bool GetUpdateVersionDetail(std::string& out);
    // The host name (at most 255 characters); false, out untouched, when it
    // cannot be read.
    static bool GetMachineName(std::string& out);
};
