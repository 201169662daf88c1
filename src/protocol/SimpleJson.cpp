#include "protocol/SimpleJson.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "olm/AlgorithmUtil.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace olm {

namespace {

// The escape sequence of a byte JSON does not allow raw inside a string, or null.
const char* ShortEscape(unsigned char c) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

// Bytes JSON does not allow raw inside a string: the control characters, the quote
// and the backslash.
struct EscapeTable {
    bool needed[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) {
            needed[c] = true;
        }
        needed[static_cast<unsigned char>('"')] = true;
        needed[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable kEscapes;

bool NeedsEscape(unsigned char c) {
    return kEscapes.needed[c];
}

// Whether any of the eight bytes in w needs escaping: a byte below 0x20, a quote or a
// backslash (the classic word-at-a-time tests; exact for existence).
bool WordNeedsEscape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto anyBelow = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
    return (anyBelow(w, 0x20) | anyBelow(w ^ (kOnes * '"'), 1) | anyBelow(w ^ (kOnes * '\\'), 1)) !=
           0;
}

// Index of the first byte that needs escaping, or length. Values are mostly long
// Base64 texts with nothing to escape, so they are scanned 16 bytes at a time where
// the processor has SSE2 (every x86-64 does), else eight at a time.
std::size_t FirstEscape(const char* text, std::size_t length) {
    if (length < 16) {
        // Keys and short values: one pass without early exits, which costs less
        // than the mispredicted exits of a scan that stops at the first hit.
        bool any = false;
        for (std::size_t k = 0; k < length; ++k) {
            any |= NeedsEscape(static_cast<unsigned char>(text[k]));
        }
        if (!any) {
            return length;
        }
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // Unsigned v <= 0x1F exactly where min(v, 0x1F) == v.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
        const __m128i hit = _mm_or_si128(
            control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, text + i, sizeof(word));
        if (WordNeedsEscape(word)) {
            break;
        }
    }
    while (i < length && !NeedsEscape(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    return i;
}

std::size_t EscapedLength(const char* text, std::size_t length, std::size_t from) {
    std::size_t total = length;
    for (std::size_t i = from; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (NeedsEscape(c)) {
            total += ShortEscape(c) != nullptr ? 1 : 5; // "\x" or "\u00XX"
        }
    }
    return total;
}

// Writes the text escaped at `at` (room for EscapedLength bytes); returns the end.
char* WriteEscaped(char* at, const char* text, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!NeedsEscape(c)) {
            continue;
        }
        std::memcpy(at, text + runStart, i - runStart);
        at += i - runStart;
        if (const char* escape = ShortEscape(c)) {
            std::memcpy(at, escape, 2);
            at += 2;
        } else {
            const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            std::memcpy(at, unicode, sizeof(unicode));
            at += sizeof(unicode);
        }
        runStart = i + 1;
    }
    std::memcpy(at, text + runStart, length - runStart);
    return at + (length - runStart);
}

void AppendEscaped(std::string& out, const char* text, std::size_t length) {
    const std::size_t at = out.size();
    out.resize(at + EscapedLength(text, length, 0));
    WriteEscaped(&out[at], text, length);
}

// The text in quotes, escaped from `firstEscape` on (bytes before it need none).
void AppendStringFrom(std::string& out, const char* text, std::size_t length,
                      std::size_t firstEscape) {
    out.push_back('"');
    out.append(text, firstEscape);
    if (firstEscape != length) {
        AppendEscaped(out, text + firstEscape, length - firstEscape);
    }
    out.push_back('"');
}

} // namespace

SimpleJson::SimpleJson(uint64_t capacity, Type type) : m_type(type), m_nCapacity(capacity) {
    __resize(capacity);
    m_strText = (type != Object) ? "[" : "{";
}

SimpleJson::SimpleJson(std::string&& buffer, uint64_t capacity, Type type)
    : m_strText(std::move(buffer)), m_type(type), m_nCapacity(m_strText.capacity()) {
    m_strText.clear();
    __mem_resize(capacity);
    m_strText.push_back(type != Object ? '[' : '{');
}

SimpleJson::~SimpleJson() = default;

uint64_t SimpleJson::__align(uint64_t n) {
    return (n / 1000) * 1000 + 1000;
}

void SimpleJson::__resize(uint64_t n) {
    const uint64_t aligned = __align(n);
    m_strText.reserve(aligned);
    m_nCapacity = aligned;
}

void SimpleJson::__mem_resize(uint64_t n) {
    if (m_nCapacity < n + 10) {
        __resize(n + 10);
    }
}

void SimpleJson::AppendString(std::string& out, const char* text, std::size_t length) {
    AppendStringFrom(out, text, length, FirstEscape(text, length));
}

char* SimpleJson::WriteString(char* at, const char* text, std::size_t length) {
    const std::size_t firstEscape = FirstEscape(text, length);
    *at++ = '"';
    std::memcpy(at, text, firstEscape);
    at += firstEscape;
    if (firstEscape != length) {
        at = WriteEscaped(at, text + firstEscape, length - firstEscape);
    }
    *at++ = '"';
    return at;
}

void SimpleJson::AppendQuoted(const char* text, std::size_t length, char separator) {
    const std::size_t firstEscape = FirstEscape(text, length);
    // Nothing to escape is the usual case. Appended, not resized and overwritten:
    // a large value is written once. Two quotes and the separator after them.
    const std::size_t escaped =
        firstEscape == length ? length : EscapedLength(text, length, firstEscape);
    __mem_resize(m_strText.size() + escaped + 3);
    AppendStringFrom(m_strText, text, length, firstEscape);
    m_strText.push_back(separator);
}

SimpleJson& SimpleJson::operator[](const std::string& key) {
    AppendQuoted(key.data(), key.size(), ':');
    return *this;
}

SimpleJson& SimpleJson::operator=(const std::string& value) {
    AppendQuoted(value.data(), value.size(), ',');
    return *this;
}

SimpleJson& SimpleJson::operator=(std::string& value) {
    return operator=(static_cast<const std::string&>(value));
}

SimpleJson& SimpleJson::operator=(int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    const auto count = static_cast<std::size_t>(result.ptr - digits);
    __mem_resize(m_strText.size() + count + 1);
    m_strText.append(digits, count);
    m_strText.push_back(',');
    return *this;
}

SimpleJson& SimpleJson::operator=(const Raw& value) {
    __mem_resize(m_strText.size() + value.text.size() + 1);
    m_strText.append(value.text);
    m_strText.push_back(',');
    return *this;
}

SimpleJson& SimpleJson::operator=(const Base64Of& value) {
    __mem_resize(m_strText.size() + CAlgorithmUtil::Base64Length(value.length) + 3);
    AppendBase64String(m_strText, value.bytes, value.length);
    m_strText.push_back(',');
    return *this;
}

void SimpleJson::AppendBase64String(std::string& out, const unsigned char* bytes,
                                    std::size_t length) {
    const std::size_t at = out.size() + 1;
    out.push_back('"');
    out.resize(at + CAlgorithmUtil::Base64Length(length));
    out.resize(at + CAlgorithmUtil::toBase64(bytes, length, &out[at]));
    out.push_back('"');
}

void SimpleJson::Close() {
    if (m_type != Object && m_type != Array) {
        return;
    }
    const char closing = (m_type == Object) ? '}' : ']';
    if (m_strText.size() == 1) {
        m_strText.push_back(closing); // nothing was written: {} or []
    } else {
        m_strText.back() = closing;
    }
}

std::string SimpleJson::GetString() {
    Close();
    return m_strText;
}

std::string SimpleJson::TakeString() {
    Close();
    return std::move(m_strText);
}

} // namespace olm
