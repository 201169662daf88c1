#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

// Digests, encodings and the authenticated cipher. Raw bytes travel in std::string.
class OLM_API CAlgorithmUtil {
  public:
    // 16 raw MD5 bytes (empty on failure).
    static std::string GetBufferMD5(const std::string& content);
    // MD5 of a regular file of at most `limitMiB` MiB (empty when missing, larger or
    // unreadable).
    static std::string GetFileMD5_s(const std::string& path, std::size_t limitMiB);
    // Standard alphabet, '=' padding, no line breaks.
    static std::string toBase64(const std::string& bytes);
    static std::string toBase64(const std::vector<unsigned char>& bytes);
    // The same into a caller's buffer of Base64Length(length) characters, for
    // callers that keep their buffers; returns the characters written.
    static std::size_t toBase64(const unsigned char* bytes, std::size_t length, char* out);
    static std::size_t Base64Length(std::size_t bytes);
    // Empty on any invalid text (bad character, length or padding).
    static std::string fromBase64(const std::string& text);
    // The same into a caller's buffer of 3 * (length / 4) bytes; false on invalid text.
    static bool fromBase64(const char* text, std::size_t length, unsigned char* out,
                           std::size_t& written);
    // Lower-case hexadecimal.
    static std::string toHex(const std::string& bytes);
    // AES-256-GCM; key = first 32 bytes of `key` (shorter fails). Output: 12-byte
    // random nonce, ciphertext, 16-byte tag. Decryption fails on a short input or
    // a tag mismatch.
    static bool xxAesEncrypt(const std::string& key, const std::string& data, std::string& out);
    static bool xxAesDecrypt(const std::string& key, const std::string& data, std::string& out);
};

} // namespace olm
