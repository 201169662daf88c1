#pragma once

#include <cstddef>

namespace olm {

// The AES-256-ECB contexts of this process: the cipher fetched once, and on every
// thread one context per key and direction kept between messages, so a message
// costs no fetch and no key schedule (and when encrypting, no reset either). A
// thread's contexts are freed when it ends; ReleaseAll frees every thread's
// (module unload).
class CAesEcbContexts {
  public:
    static constexpr std::size_t kKeyBytes = 32;

    // Takes each piece of output in order; `target` is the caller's.
    using Sink = void (*)(void* target, const unsigned char* bytes, std::size_t length);

    // Runs `length` bytes through the cipher under the first kKeyBytes of `key`,
    // with PKCS#7 padding, handing the output to `sink` a piece at a time (so the
    // caller's buffer is written once and never zero-filled first). False on any
    // cipher failure; the pieces already handed over are then to be dropped.
    static bool Run(bool encrypt, const unsigned char* key, const unsigned char* in,
                    std::size_t length, Sink sink, void* target);

    // Frees the kept contexts of every thread and the fetched cipher; both are
    // made again when next needed.
    static void ReleaseAll();
};

} // namespace olm
