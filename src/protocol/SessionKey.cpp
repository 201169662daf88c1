/*
 * Mixes the client key with the server's part, hashes the result with MD5 and spreads each digest
 * byte over two key bytes.
 */
#include "protocol/SessionKey.h"

#include <cstddef>

#include "olm/AlgorithmUtil.h"

namespace {

constexpr std::size_t kDigestSize = 16;

} // namespace

std::string CSessionKey::Derive(const std::string& clientKey, const std::string& serverPart) {
    if (clientKey.empty() || clientKey.size() != serverPart.size()) {
        return "";
    }
    std::string material = clientKey;
    for (std::size_t i = 0; i < clientKey.size(); ++i) {
        material.push_back(static_cast<char>(clientKey[i] ^ serverPart[i]));
    }
    const std::string digest = olm::CAlgorithmUtil::GetBufferMD5(material);
    // The loop below indexes 16 digest bytes, so a digest of another length ends here.
    if (digest.size() != kDigestSize) {
        return "";
    }
    std::string key(2 * kDigestSize, '\0');
    for (std::size_t j = 0; j < kDigestSize; ++j) {
        const auto d = static_cast<unsigned char>(digest[j]);
        // A digest byte 0xA7 gives the pair 0x07, 0xA0.
        key[2 * j] = static_cast<char>(d & 0x0F);
        key[2 * j + 1] = static_cast<char>(d & 0xF0);
    }
    return key;
}
