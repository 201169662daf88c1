#pragma once

#include <string>

namespace tarvo_e2e {

// The server key pair the reference server's tests share: made once per test
// program by a first server run (an RSA 3072 key takes a while to make), then
// copied into each test's server directory, where the server loads it.
class CRefServerKeyPair {
  public:
    // Makes `dir` (0700) holding the shared private key; false when that failed.
    static bool InstallInto(const std::string& dir);
};

} // namespace tarvo_e2e
