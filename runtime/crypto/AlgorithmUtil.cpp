#include "olm/AlgorithmUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include <openssl/evp.h>
#include <openssl/rand.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/CipherStream.h"
#include "olm/OpensslHandles.h"
#include "olm/UniqueFd.h"

namespace olm {

namespace {

// The nonce goes before the ciphertext and the tag after it, so sealing adds 28 bytes: 5 bytes of
// data become 33.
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

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has its top bit set, which no value from 0 to 63 has, so one test on OR-ed values finds a bad
// character.
constexpr unsigned char kNotBase64 = 0xFF;

// The value 0-63 of every alphabet character; kNotBase64 for every other byte.
struct Base64Values {
    unsigned char value[256] = {};
    constexpr Base64Values() {
        for (unsigned char& v : value) {
            v = kNotBase64;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};
constexpr Base64Values kBase64Values;

// The encoder stores character pairs as 16- and 64-bit words.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the Base64 tables assume little-endian");

// Two alphabet characters for every 12-bit value, in output order.
struct Base64Pairs {
    uint16_t pair[4096] = {};
    constexpr Base64Pairs() {
        // The upper six bits choose the first character and the lower six the second: v = 1 gives
        // 'A' then 'B', stored as 0x4241.
        for (int v = 0; v < 4096; ++v) {
            const auto first = static_cast<unsigned char>(kBase64Alphabet[v >> 6]);
            const auto second = static_cast<unsigned char>(kBase64Alphabet[v & 0x3F]);
            // Stored little-endian: the first character lands at the lower address.
            pair[v] = static_cast<uint16_t>(first | (second << 8));
        }
    }
};
constexpr Base64Pairs kBase64Pairs;

void PutPair(char* out, unsigned value) {
    // The mask lets callers pass a value with higher bits still set, as EncodeBase64 does for the
    // second half of a triple.
    const uint16_t pair = kBase64Pairs.pair[value & 0xFFF];
    std::memcpy(out, &pair, sizeof(pair));
}

#if defined(__x86_64__)
// Twelve bytes a step into sixteen characters with SSSE3 byte shuffles (W. Mula's
// method): the bytes are spread so that each 32-bit lane holds one triple, the
// four 6-bit values are moved into bytes of their own with two multiplies, and a
// 16-entry shuffle table gives the offset from each value to its character.
// Reads 16 bytes for every 12 it uses; returns how many input bytes it took.
__attribute__((target("ssse3"))) std::size_t EncodeBase64Ssse3(const unsigned char* data,
                                                               std::size_t length, char* out) {
    // The arguments run from the highest byte to the lowest, so the first lane holds bytes 1, 0,
    // 2, 1 in memory order. The middle byte is doubled because its bits belong to values in both
    // 16-bit halves.
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Adding the entry to a value gives its character. Entry 0 serves 26-51, entries 1 to 10 the
    // digits, and entry 13 the capital letters.
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t i = 0;
    // The bound covers the full 16-byte load: 28 bytes allow steps at 0 and 12, while 27 bytes
    // allow only the one at 0.
    for (; i + 16 <= length; i += 12, out += 16) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        in = _mm_shuffle_epi8(in, spread);
        // Keeping the high half of a product shifts right: 0x0040 moves the lower word by 10 bits
        // and 0x0400 the upper one by 6.
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                             _mm_set1_epi32(0x04000040));
        // Keeping the low half shifts left: by 4 bits in the lower word and by 8 in the upper one.
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                            _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low); // one 6-bit value per byte
        // Table index: 0 for 26-51, 13 for 0-25, 1-10 for 52-61, 11 and 12 for 62, 63.
        __m128i index = _mm_subs_epu8(values, _mm_set1_epi8(51));
        // The saturating subtraction gives 0 for everything up to 51, so 0-25 need this compare to
        // get index 13. Value 5 then becomes 'A' + 5 = 'F', and value 52 has index 1 and becomes
        // '0'.
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        index = _mm_or_si128(index, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, index), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    }
    return i;
}

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// The standard alphabet with '=' padding and no line breaks. Messages are encoded
// twice on their way out, so this takes twelve bytes a step with SSSE3 where the
// processor has it, then six bytes a step through a table of character pairs.
void EncodeBase64(const unsigned char* data, std::size_t length, char* out) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (HasSsse3()) {
        i = EncodeBase64Ssse3(data, length, out);
        out += i / 3 * 4;
    }
#endif
    // Eight bytes are read for six used, so the last steps go by triples.
    for (; i + 8 <= length; i += 6, out += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof(word));
        word = __builtin_bswap64(word) >> 16; // the six bytes, first one highest
        const uint16_t* pairs = kBase64Pairs.pair;
        const uint64_t chars = static_cast<uint64_t>(pairs[(word >> 36) & 0xFFF]) |
                               static_cast<uint64_t>(pairs[(word >> 24) & 0xFFF]) << 16 |
                               static_cast<uint64_t>(pairs[(word >> 12) & 0xFFF]) << 32 |
                               static_cast<uint64_t>(pairs[word & 0xFFF]) << 48;
        std::memcpy(out, &chars, sizeof(chars)); // little-endian: the first pair first
    }
    for (; i + 3 <= length; i += 3, out += 4) {
        const unsigned triple = (static_cast<unsigned>(data[i]) << 16) |
                                (static_cast<unsigned>(data[i + 1]) << 8) | data[i + 2];
        PutPair(out, triple >> 12);
        PutPair(out + 2, triple);
    }
    if (i < length) {
        const bool two = i + 1 < length;
        const unsigned rest = (static_cast<unsigned>(data[i]) << 16) |
                              (two ? static_cast<unsigned>(data[i + 1]) << 8 : 0);
        PutPair(out, rest >> 12);
        out[2] = two ? kBase64Alphabet[(rest >> 6) & 0x3F] : '=';
        out[3] = '=';
    }
}

// Encoded a block at a time through a buffer on the stack and appended, so the
// text is written once and never zero-filled first. Blocks are whole triples, so
// their texts join into the text of the whole.
std::string EncodeBase64(const unsigned char* data, std::size_t length) {
    constexpr std::size_t kBlockBytes = 12 * 1024;
    char block[kBlockBytes / 3 * 4];
    std::string text;
    text.reserve(CAlgorithmUtil::Base64Length(length));
    for (std::size_t done = 0; done < length; done += kBlockBytes) {
        const std::size_t piece = std::min(kBlockBytes, length - done);
        EncodeBase64(data + done, piece, block);
        text.append(block, CAlgorithmUtil::Base64Length(piece));
    }
    return text;
}

// Strict decoding: whole quads only, padding only at the very end, and the bits
// the padding leaves over must be zero (one text per byte string).
// `out` has room for 3 * (size / 4) bytes; `written` says how many were decoded.
bool DecodeBase64(const char* text, std::size_t size, char* out, std::size_t& written) {
    written = 0;
    if (size % 4 != 0) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    std::size_t padding = 0;
    if (text[size - 1] == '=') {
        padding = text[size - 2] == '=' ? 2 : 1;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const std::size_t fullQuads = size / 4 - (padding > 0 ? 1 : 0);
    written = fullQuads * 3 + (padding > 0 ? 3 - padding : 0);
    const unsigned char* v = kBase64Values.value;
    unsigned invalid = 0; // any kNotBase64 leaves its high bit here
    for (std::size_t q = 0; q < fullQuads; ++q, in += 4, out += 3) {
        const unsigned a = v[in[0]], b = v[in[1]], c = v[in[2]], d = v[in[3]];
        invalid |= a | b | c | d;
        const unsigned quad = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<char>(quad >> 16);
        out[1] = static_cast<char>(quad >> 8);
        out[2] = static_cast<char>(quad);
    }
    if (invalid & 0x80) {
        return false;
    }
    if (padding == 0) {
        return true;
    }
    // The last quad: two or three data characters, then the padding.
    const unsigned a = v[in[0]], b = v[in[1]], c = padding == 1 ? v[in[2]] : 0;
    if ((a | b | c) & 0x80) {
        return false;
    }
    const unsigned quad = (a << 18) | (b << 12) | (c << 6);
    out[0] = static_cast<char>(quad >> 16);
    if (padding == 1) {
        out[1] = static_cast<char>(quad >> 8);
        return (quad & 0xFF) == 0;
    }
    return (quad & 0xFFFF) == 0;
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
    bytes.assign(3 * (text.size() / 4), '\0');
    std::size_t written = 0;
    if (!DecodeBase64(text.data(), text.size(), &bytes[0], written)) {
        bytes.clear();
        return false;
    }
    bytes.resize(written);
    return true;
}

// Needs a key of at least 32 bytes, which the caller checks, because OpenSSL reads that many
// through the bare pointer. The work is done in a local string, so out stays untouched until
// everything has succeeded.
bool GcmSeal(const std::string& key, const std::string& data, std::string& out) {
    std::string sealed(kGcmNonceBytes + data.size() + kGcmTagBytes, '\0');
    unsigned char* nonce = BytesOf(sealed);
    // Drawn anew for each message, because GCM loses its protection when a nonce repeats under the
    // same key.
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
    // GCM adds no padding, so the ciphertext must be as long as the data. The tag is placed by
    // that length, and a mismatch would misplace it.
    if (EVP_EncryptFinal_ex(ctx.get(), body + written, &finalBytes) <= 0 ||
        written + static_cast<std::size_t>(finalBytes) != data.size()) {
        return false;
    }
    // The tag exists only after the final call, so this step cannot move up.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                            body + data.size()) <= 0) {
        return false;
    }
    out.swap(sealed);
    return true;
}

bool GcmOpen(const std::string& key, const std::string& data, std::string& out) {
    // An empty message seals to exactly 28 bytes, so anything shorter cannot be split. This also
    // keeps the subtraction for bodyBytes from wrapping.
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
    // The expected tag has to be set before the final call, which compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                            tag.data()) <= 0) {
        return false;
    }
    int finalBytes = 0;
    // Until this succeeds the decrypted bytes are unverified, so they stay in plain and do not
    // reach out. A wrong key or a changed byte fails here.
    if (EVP_DecryptFinal_ex(ctx.get(), BytesOf(plain) + written, &finalBytes) <= 0) {
        return false;
    }
    // Also removes the spare byte.
    plain.resize(written + static_cast<std::size_t>(finalBytes));
    out.swap(plain);
    return true;
}

} // namespace

// Returns the 16 raw digest bytes, not text; toHex makes them readable. Empty content still has a
// digest, so an empty result means failure.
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
    // Caps at SIZE_MAX where the product would overflow. A limit of 0 admits only empty files.
    const std::size_t limit = limitMiB > SIZE_MAX / kMiB ? SIZE_MAX : limitMiB * kMiB;
    try {
        // O_NONBLOCK so that a FIFO at the path cannot stall the caller.
        olm::CUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        // fstat examines the descriptor already open, so the checks apply to the very file that is
        // read. Directories, devices and FIFOs are refused.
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
            // One buffer is reused for the whole file, so memory use does not depend on the file's
            // size.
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

std::size_t CAlgorithmUtil::Base64Length(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

std::size_t CAlgorithmUtil::toBase64(const unsigned char* bytes, std::size_t length, char* out) {
    EncodeBase64(bytes, length, out);
    return Base64Length(length);
}

bool CAlgorithmUtil::fromBase64(const char* text, std::size_t length, unsigned char* out,
                                std::size_t& written) {
    return DecodeBase64(text, length, reinterpret_cast<char*>(out), written);
}

// An empty result stands for both empty text and malformed text, so a caller that must tell them
// apart has to check the input first.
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
        // unsigned char keeps bytes from 0x80 up positive, so the shift gives an index from 0 to
        // 15. Byte 0x4D becomes "4d".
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
        // Only the first 32 bytes of a longer key are used, so keys that differ after them are
        // equivalent. Each failure leaves out empty.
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
        // A short key, truncated data and a failed tag check give the same false and an empty out,
        // so the caller cannot tell them apart.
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
