#include "olm/StringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace olm {
namespace {

const char* const kWhiteSpace = " \t\n\r\f\v";

// Independent of the locale; bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Both ranges must hold n bytes; the callers compare sizes first.
bool EqualRange(const char* a, const char* b, std::size_t n, bool ignoreCase) {
    for (std::size_t i = 0; i < n; ++i) {
        char x = ignoreCase ? LowerAscii(a[i]) : a[i];
        char y = ignoreCase ? LowerAscii(b[i]) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool ValidBase(int base) {
    return base >= 2 && base <= 36;
}

// Collects the lowest digit first and then reverses: 26 in base 16 gives 'a', then '1', hence
// "1a". The do-while makes 0 yield "0". The base must already be valid, since it indexes kDigits.
std::string DigitsOf(unsigned long value, int base) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string digits;
    do {
        digits.push_back(kDigits[value % static_cast<unsigned long>(base)]);
        value /= static_cast<unsigned long>(base);
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void SetOk(bool* ok, bool value) {
    if (ok != nullptr) {
        *ok = value;
    }
}

} // namespace

std::vector<std::string> CStringUtil::stringSplit(const std::string& text,
                                                  const std::string& separator, bool keepEmpty) {
    std::vector<std::string> parts;
    auto add = [&](std::string part) {
        if (keepEmpty || !part.empty()) {
            parts.push_back(std::move(part));
        }
    };
    // An empty separator is found at every position without advancing start, so the loop below
    // would not end.
    if (separator.empty()) {
        add(text);
        return parts;
    }
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type found = text.find(separator, start);
        if (found == std::string::npos) {
            // The rest is added even when empty: with keepEmpty, "a,,b," split at "," gives "a",
            // "", "b" and "".
            add(text.substr(start));
            return parts;
        }
        add(text.substr(start, found - start));
        start = found + separator.size();
    }
}

bool CStringUtil::stringStartWith(const std::string& text, const std::string& prefix,
                                  bool ignoreCase) {
    return text.size() >= prefix.size() &&
           EqualRange(text.data(), prefix.data(), prefix.size(), ignoreCase);
}

bool CStringUtil::stringEndWith(const std::string& text, const std::string& suffix,
                                bool ignoreCase) {
    return text.size() >= suffix.size() && EqualRange(text.data() + text.size() - suffix.size(),
                                                      suffix.data(), suffix.size(), ignoreCase);
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool ignoreCase) {
    return a.size() == b.size() && EqualRange(a.data(), b.data(), a.size(), ignoreCase);
}

bool CStringUtil::stringContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string CStringUtil::stringRemove(const std::string& text, const std::string& part) {
    std::string out = text;
    stringReplace(out, part, "");
    return out;
}

// One pass from left to right that does not search inserted text again: replacing "aa" by "b" in
// "aaa" gives "ba" and returns 1. The result is built aside, so text stays unchanged while it is
// searched.
int CStringUtil::stringReplace(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match without moving start forward and loop forever.
    if (from.empty()) {
        return 0;
    }
    int count = 0;
    std::string out;
    std::string::size_type start = 0;
    for (std::string::size_type found = text.find(from); found != std::string::npos;
         found = text.find(from, start)) {
        out.append(text, start, found - start);
        out.append(to);
        start = found + from.size();
        ++count;
    }
    if (count > 0) {
        out.append(text, start, std::string::npos);
        text.swap(out);
    }
    return count;
}

std::string CStringUtil::stringTrimmed(const std::string& text) {
    std::string::size_type first = text.find_first_not_of(kWhiteSpace);
    // Nothing but whitespace, or an empty text; the length computed below needs a first character.
    if (first == std::string::npos) {
        return std::string();
    }
    std::string::size_type last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

void CStringUtil::stringToLower(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
}

std::vector<unsigned char> CStringUtil::str2vec(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::string CStringUtil::vec2str(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

namespace {

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Length of the well-formed UTF-8 sequence at text[i], or 0 when none starts
// there. With an ill-formed sequence, `taken` is the length of its maximal
// subpart (at least 1), which one U+FFFD replaces.
std::size_t WellFormedLength(const std::string& text, std::size_t i, std::size_t& taken) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // At least one byte is taken even on failure, so ReplaceIllFormed always moves forward.
    taken = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead byte; later ones span 80..BF.
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0; // a continuation byte, C0, C1 or F5..FF
    }
    for (std::size_t k = 1; k < length; ++k) {
        // The text ends inside the sequence; taken covers the bytes that did fit.
        if (i + k >= text.size()) {
            return 0;
        }
        const unsigned char c = byte(i + k);
        const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits) {
            return 0;
        }
        // For E2 82 41, 82 fits and taken becomes 2, then 41 fails: one U+FFFD replaces E2 82 and
        // the 'A' is examined afresh.
        taken = k + 1;
    }
    return length;
}

// Index of the first byte from `i` on that is not ASCII, or the text's size.
// Eight bytes a step: envelopes are mostly ASCII and long.
std::size_t SkipAscii(const std::string& text, std::size_t i) {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    const char* data = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    // 32 bytes a step where the processor has SSE2 (every x86-64 does): payloads
    // are mostly long ASCII runs.
    for (; i + 32 <= size; i += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) {
            break;
        }
    }
#endif
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof(word));
        if ((word & kHighBits) != 0) {
            break;
        }
    }
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80) {
        ++i;
    }
    return i;
}

// Index of the first ill-formed sequence, or the text's size.
std::size_t FirstIllFormed(const std::string& text) {
    std::size_t i = SkipAscii(text, 0);
    while (i < text.size()) {
        std::size_t taken = 0;
        const std::size_t length = WellFormedLength(text, i, taken);
        if (length == 0) {
            return i;
        }
        i = SkipAscii(text, i + length);
    }
    return i;
}

// Replaces each maximal ill-formed subpart by U+FFFD, from the first one on.
void ReplaceIllFormed(std::string& text) {
    std::size_t i = FirstIllFormed(text);
    // Well-formed text returns here without being copied.
    if (i == text.size()) {
        return;
    }
    std::string out(text, 0, i);
    // A replacement takes three bytes and may stand for a single one, so the result can outgrow
    // the input; the string then reallocates as usual.
    out.reserve(text.size() + 8);
    while (i < text.size()) {
        std::size_t taken = 0;
        const std::size_t length = WellFormedLength(text, i, taken);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out += kReplacement;
            i += taken;
        }
    }
    text.swap(out);
}

} // namespace

std::string CStringUtil::s2s_utf8(const std::string& text) {
    std::string out = text;
    ReplaceIllFormed(out);
    return out;
}

// Both directions do the same repair, so text that is already valid comes back unchanged.
std::string CStringUtil::utf8_s2s(const std::string& text) {
    return s2s_utf8(text);
}

void CStringUtil::MakeValidUtf8(std::string& text) {
    ReplaceIllFormed(text);
}

bool CStringUtil::IsValidUtf8(const std::string& text) {
    return FirstIllFormed(text) == text.size();
}

std::string CStringUtil::EscapeForLog(const std::string& text, std::size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    const std::size_t shown = std::min(text.size(), limit);
    std::string out;
    out.reserve(shown);
    const auto escapeByte = [&out](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    for (std::size_t i = 0; i < shown;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Valid UTF-8 stays readable; each byte of an ill-formed sequence is
            // escaped, so the log stays valid UTF-8 text, and so are the C1
            // controls (U+0080..U+009F), which some terminals act on.
            std::size_t taken = 0;
            const std::size_t length = WellFormedLength(text, i, taken);
            if (length > 0 && i + length > shown) {
                break; // a character the limit cuts is left out whole
            }
            const bool c1Control =
                length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (length > 0 && !c1Control) {
                out.append(text, i, length);
                i += length;
            } else if (c1Control) {
                escapeByte(c);
                escapeByte(static_cast<unsigned char>(text[i + 1]));
                i += 2;
            } else {
                for (std::size_t k = 0; k < taken && i < shown; ++k, ++i) {
                    escapeByte(static_cast<unsigned char>(text[i]));
                }
            }
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escapeByte(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

std::string CStringUtil::IntToString(long value, bool* ok, int base) {
    if (!ValidBase(base)) {
        SetOk(ok, false);
        return std::string();
    }
    SetOk(ok, true);
    // Negate in unsigned arithmetic so LONG_MIN is safe.
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // The sign is added separately, so -255 in base 16 becomes "-ff".
    std::string digits = DigitsOf(magnitude, base);
    return value < 0 ? "-" + digits : digits;
}

std::string CStringUtil::UIntToString(unsigned long value, bool* ok, int base) {
    if (!ValidBase(base)) {
        SetOk(ok, false);
        return std::string();
    }
    SetOk(ok, true);
    return DigitsOf(value, base);
}

std::string CStringUtil::to_string(int value) {
    return std::to_string(value);
}

// Accepts surrounding whitespace but otherwise needs the whole text to be a number: "12ab" fails.
// Base 0 lets strtol go by the prefix, so "0x1F" is 31 and "010" is 8. Failure returns 0, which
// only the flag tells from a real zero.
long CStringUtil::StringToInt(const std::string& text, bool* ok, int base) {
    // Set first so that each early return reports failure.
    SetOk(ok, false);
    std::string trimmed = stringTrimmed(text);
    if (trimmed.empty() || (base != 0 && !ValidBase(base))) {
        return 0;
    }
    // strtol does not clear errno, so an old value would look like an overflow.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(trimmed.c_str(), &end, base);
    if (errno != 0 || end != trimmed.c_str() + trimmed.size()) {
        return 0;
    }
    SetOk(ok, true);
    return value;
}

// Formats twice: once to measure, once to write. No argument may point into out, which is cleared
// before the arguments are read. A null format or a formatting error leaves out empty.
std::string CStringUtil::strprintf(std::string& out, const char* format, ...) {
    out.clear();
    if (format == nullptr) {
        return out;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed > 0) {
        // vsnprintf also writes a terminating NUL; the extra byte makes room for it and is dropped
        // afterwards.
        out.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(&out[0], out.size(), format, again);
        out.resize(static_cast<std::size_t>(needed));
    }
    va_end(again);
    return out;
}

} // namespace olm
