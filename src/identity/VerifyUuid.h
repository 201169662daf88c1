#pragma once

#include <string>

// The identity object: the uuid request, identity files and domain application.
// This build has no identity request yet: Init succeeds, and there is never a
// uuid to request or to read back, so callers take their "no uuid" paths.
class CVerifyUuid {
  public:
    bool Init();
    void Uninit();
    // Asks the server for the machine uuid; false: none was obtained.
    bool DoRequestUuid();
    // The uuid stored in the identity file, or "".
    std::string ReadUuidFile();
};
