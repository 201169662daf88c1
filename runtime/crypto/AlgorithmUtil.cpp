#include "olm/AlgorithmUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/CipherStream.h"
#include "crypto/EvpHandles.h"
#include "olm/UniqueFd.h"

namespace olm {

namespace {

constexpr std::size_t kGcmKeyBytes = 32;
constexpr std::size_t kGcmNonceBytes = 12;
constexpr std::size_t kGcmTagBytes = 16;
constexpr std::size_t kFileChunkBytes = 64 * 1024;

const unsigned char* BytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* BytesOf(std::string& text) {
    return reinterpret_cast<unsigned char*>(&text[0]);
}

// 0-63 for an alphabet character, -1 otherwise.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::string EncodeBase64(const unsigned char* data, std::size_t length) {
    // OpenSSL's block encoder writes the standard alphabet with padding and no
    // line breaks; it takes int lengths, so large inputs go in whole-triple chunks.
    constexpr std::size_t kChunk = 3 * 1024 * 1024;
    std::string text((length + 2) / 3 * 4 + 1, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&text[0]);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < length; offset += kChunk) {
        const std::size_t n = std::min(kChunk, length - offset);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(out + written, data + offset, static_cast<int>(n)));
    }
    text.resize(written);
    return text;
}

// Strict decoding: whole quads only, padding only at the very end, and the bits
// the padding leaves over must be zero (one text per byte string).
bool DecodeBase64(const std::string& text, std::string& bytes) {
    if (text.size() % 4 != 0) {
        return false;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t dataChars = text.size() - padding;
    bytes.assign(dataChars * 6 / 8, '\0');
    char* out = bytes.empty() ? nullptr : &bytes[0];
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) {
            return false;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return (buffer & ((1u << bits) - 1)) == 0;
}

bool GcmSeal(const std::string& key, const std::string& data, std::string& out) {
    std::string sealed(kGcmNonceBytes + data.size() + kGcmTagBytes, '\0');
    unsigned char* nonce = BytesOf(sealed);
    if (RAND_bytes(nonce, static_cast<int>(kGcmNonceBytes)) != 1) {
        return false;
    }
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, BytesOf(key), nonce) <= 0) {
        return false;
    }
    unsigned char* body = nonce + kGcmNonceBytes;
    std::size_t written = 0;
    if (!CipherUpdateInChunks(ctx.get(), BytesOf(data), data.size(), body, written)) {
        return false;
    }
    int finalBytes = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), body + written, &finalBytes) <= 0 ||
        written + static_cast<std::size_t>(finalBytes) != data.size()) {
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                            body + data.size()) <= 0) {
        return false;
    }
    out.swap(sealed);
    return true;
}

bool GcmOpen(const std::string& key, const std::string& data, std::string& out) {
    if (data.size() < kGcmNonceBytes + kGcmTagBytes) {
        return false;
    }
    const unsigned char* nonce = BytesOf(data);
    const unsigned char* body = nonce + kGcmNonceBytes;
    const std::size_t bodyBytes = data.size() - kGcmNonceBytes - kGcmTagBytes;
    std::array<unsigned char, kGcmTagBytes> tag{};
    std::copy(body + bodyBytes, body + bodyBytes + kGcmTagBytes, tag.begin());

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, BytesOf(key), nonce) <= 0) {
        return false;
    }
    // One spare byte keeps &plain[0] valid for an empty body.
    std::string plain(bodyBytes + 1, '\0');
    std::size_t written = 0;
    if (!CipherUpdateInChunks(ctx.get(), body, bodyBytes, BytesOf(plain), written)) {
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                            tag.data()) <= 0) {
        return false;
    }
    int finalBytes = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), BytesOf(plain) + written, &finalBytes) <= 0) {
        return false;
    }
    plain.resize(written + static_cast<std::size_t>(finalBytes));
    out.swap(plain);
    return true;
}

} // namespace

std::string CAlgorithmUtil::GetBufferMD5(const std::string& content) {
    try {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr) <= 0) {
            return std::string();
        }
        return std::string(reinterpret_cast<const char*>(digest), length);
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string CAlgorithmUtil::GetFileMD5_s(const std::string& path, std::size_t limitMiB) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::size_t limit = limitMiB > SIZE_MAX / kMiB ? SIZE_MAX : limitMiB * kMiB;
    try {
        // O_NONBLOCK so that a FIFO at the path cannot stall the caller.
        olm::CUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<unsigned long long>(info.st_size) > limit) {
            return std::string();
        }
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) <= 0) {
            return std::string();
        }
        std::string chunk(kFileChunkBytes, '\0');
        std::size_t total = 0;
        while (true) {
            const ssize_t got = ::read(file.get(), &chunk[0], chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return std::string();
            }
            if (got == 0) {
                break;
            }
            total += static_cast<std::size_t>(got);
            // The file may have grown since fstat.
            if (total > limit ||
                EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(got)) <= 0) {
                return std::string();
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &length) <= 0) {
            return std::string();
        }
        return std::string(reinterpret_cast<const char*>(digest), length);
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string CAlgorithmUtil::toBase64(const std::string& bytes) {
    try {
        return EncodeBase64(BytesOf(bytes), bytes.size());
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string CAlgorithmUtil::toBase64(const std::vector<unsigned char>& bytes) {
    try {
        return EncodeBase64(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string CAlgorithmUtil::fromBase64(const std::string& text) {
    try {
        std::string bytes;
        if (!DecodeBase64(text, bytes)) {
            return std::string();
        }
        return bytes;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string CAlgorithmUtil::toHex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    try {
        std::string text;
        text.reserve(bytes.size() * 2);
        for (unsigned char byte : bytes) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0x0F];
        }
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

bool CAlgorithmUtil::xxAesEncrypt(const std::string& key, const std::string& data,
                                  std::string& out) {
    try {
        if (key.size() < kGcmKeyBytes) {
            out.clear();
            return false;
        }
        if (!GcmSeal(key, data, out)) {
            out.clear();
            return false;
        }
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool CAlgorithmUtil::xxAesDecrypt(const std::string& key, const std::string& data,
                                  std::string& out) {
    try {
        if (key.size() < kGcmKeyBytes || !GcmOpen(key, data, out)) {
            out.clear();
            return false;
        }
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

} // namespace olm
