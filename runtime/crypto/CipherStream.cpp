/*
 * Drives EVP_CipherUpdate over a buffer of any size, one bounded chunk at a time, leaving the
 * Final call to the caller.
 */
#include "crypto/CipherStream.h"

namespace olm {

namespace {
constexpr std::size_t kChunkBytes = 1 << 20;
}

bool CipherUpdateInChunks(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t length,
                          unsigned char* out, std::size_t& written) {
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t piece = length - offset < kChunkBytes ? length - offset : kChunkBytes;
        int produced = 0;
        if (EVP_CipherUpdate(ctx, out + written, &produced, in + offset, static_cast<int>(piece)) !=
            1) {
            return false;
        }
        // Output advances by bytes produced, not consumed, since EVP may hold back a block.
        written += static_cast<std::size_t>(produced);
        offset += piece;
    }
    return true;
}

} // namespace olm
