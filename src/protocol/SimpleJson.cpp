#include "protocol/SimpleJson.h"

#include <charconv>
#include <cstdint>
#include <cstring>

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
// Base64 texts with nothing to escape, so they are scanned eight bytes at a time.
std::size_t FirstEscape(const char* text, std::size_t length) {
    std::size_t i = 0;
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

void AppendEscaped(std::string& out, const char* text, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!NeedsEscape(c)) {
            continue;
        }
        out.append(text + runStart, i - runStart);
        if (const char* escape = ShortEscape(c)) {
            out.append(escape, 2);
        } else {
            const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(unicode, sizeof(unicode));
        }
        runStart = i + 1;
    }
    out.append(text + runStart, length - runStart);
}

} // namespace

SimpleJson::SimpleJson(uint64_t capacity, Type type) : m_type(type), m_nCapacity(capacity) {
    __resize(capacity);
    m_strText = (type != Object) ? "[" : "{";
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

void SimpleJson::AppendQuoted(const char* text, std::size_t length) {
    const std::size_t firstEscape = FirstEscape(text, length);
    // Two quotes and the separator after them.
    __mem_resize(m_strText.size() + EscapedLength(text, length, firstEscape) + 3);
    m_strText.push_back('"');
    if (firstEscape == length) {
        m_strText.append(text, length);
    } else {
        m_strText.append(text, firstEscape);
        AppendEscaped(m_strText, text + firstEscape, length - firstEscape);
    }
    m_strText.push_back('"');
}

SimpleJson& SimpleJson::operator[](const std::string& key) {
    AppendQuoted(key.data(), key.size());
    m_strText.push_back(':');
    return *this;
}

SimpleJson& SimpleJson::operator=(const char* value) {
    if (value == nullptr) {
        AppendQuoted("", 0);
    } else {
        AppendQuoted(value, std::strlen(value));
    }
    m_strText.push_back(',');
    return *this;
}

SimpleJson& SimpleJson::operator=(const std::string& value) {
    AppendQuoted(value.data(), value.size());
    m_strText.push_back(',');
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

std::string SimpleJson::GetString() {
    if (m_type != Object && m_type != Array) {
        return m_strText;
    }
    const char closing = (m_type == Object) ? '}' : ']';
    if (m_strText.size() == 1) {
        m_strText.push_back(closing); // nothing was written: {} or []
    } else {
        m_strText.back() = closing;
    }
    return m_strText;
}

} // namespace olm
