#pragma once

#include <cstddef>

namespace olm {

// The AES-256-ECB contexts of this process: the cipher fetched once, and on every
// thread one context per key and direction kept between messages, so a message
// costs a reset instead of a fetch and a key schedule. A thread's contexts are
// freed when it ends; ReleaseAll frees every thread's (module unload).
class CAesEcbContexts {
  public:
    static constexpr std::size_t kKeyBytes = 32;

    // Runs `length` bytes through the cipher under the first kKeyBytes of `key`,
    // with PKCS#7 padding; `out` has room for length plus one block. False on any
    // cipher failure.
    static bool Run(bool encrypt, const unsigned char* key, const unsigned char* in,
                    std::size_t length, unsigned char* out, std::size_t& written);

    // Frees the kept contexts of every thread and the fetched cipher; both are
    // made again when next needed.
    static void ReleaseAll();
};

} // namespace olm
