#pragma once

#include <cstddef>

#include <openssl/evp.h>

namespace olm {

// Feeds `length` bytes through an initialised cipher context in pieces small
// enough for EVP's int lengths; `out` needs room for length plus one block.
// Adds the bytes produced to `written`.
bool CipherUpdateInChunks(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t length,
                          unsigned char* out, std::size_t& written);

} // namespace olm
