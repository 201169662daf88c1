#pragma once

#include <string>

// The session key rule both ends of a classic-mode login apply: the MD5 digest d
// of the client key followed by (client key XOR the server's part), spread over
// 32 bytes: byte 2j is d[j] with its high four bits cleared, byte 2j+1 is d[j]
// with its low four bits cleared (the high nibble stays where it is).
class CSessionKey {
  public:
    // The 32-byte session key, or "" when either part is empty, the two differ in
    // length or the digest cannot be made.
    static std::string Derive(const std::string& clientKey, const std::string& serverPart);
};
