#pragma once

#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

class OLM_API CStringUtil {
  public:
    // Parts in order. With `keepEmpty` false empty parts are dropped. An empty
    // separator gives the whole text as one part.
    static std::vector<std::string> stringSplit(const std::string& text,
                                                const std::string& separator, bool keepEmpty);
    // The flag selects case-insensitive comparison.
    static bool stringStartWith(const std::string& text, const std::string& prefix,
                                bool ignoreCase);
    static bool stringEndWith(const std::string& text, const std::string& suffix, bool ignoreCase);
    static bool stringEqual(const std::string& a, const std::string& b, bool ignoreCase);
    static bool stringContains(const std::string& text, const std::string& part);
    // The text with every occurrence of `part` removed.
    static std::string stringRemove(const std::string& text, const std::string& part);
    // Replaces every occurrence; returns the count (0 when nothing was replaced).
    static int stringReplace(std::string& text, const std::string& from, const std::string& to);
    static std::string stringTrimmed(const std::string& text);
    static void stringToLower(std::string& text);
    static std::vector<unsigned char> str2vec(const std::string& text);
    static std::string vec2str(const std::vector<unsigned char>& bytes);
    // Local encoding to UTF-8 and back. The local encoding is UTF-8, so valid
    // text comes back unchanged; each ill-formed sequence (overlong form,
    // surrogate, value above U+10FFFF, stray or missing continuation byte) is
    // replaced by U+FFFD, so the result is always valid UTF-8.
    static std::string s2s_utf8(const std::string& text);
    static std::string utf8_s2s(const std::string& text);
    // The same rule applied to `text` itself: valid text is neither copied nor changed.
    static void MakeValidUtf8(std::string& text);
    // True when that rule would leave `text` as it is.
    static bool IsValidUtf8(const std::string& text);
    // Peer-given text made safe for one log line: control characters (C0, DEL
    // and C1), the backslash and every byte of an ill-formed UTF-8 sequence are
    // written as escapes (\n, \r, \t, \\, \xNN), so no peer can start a line of
    // its own and the log stays valid UTF-8; valid characters are kept as they are.
    // At most `limit` bytes of the text are shown, then "...".
    static std::string EscapeForLog(const std::string& text, std::size_t limit = std::string::npos);
    static std::string IntToString(long value, bool* ok = nullptr, int base = 10);
    static std::string UIntToString(unsigned long value, bool* ok = nullptr, int base = 10);
    static std::string to_string(int value);
    // The whole trimmed text must be a number in range; otherwise 0 with *ok
    // false. Bases 2 to 36, or 0 for strtol's prefix rules.
    static long StringToInt(const std::string& text, bool* ok = nullptr, int base = 10);
    static std::string strprintf(std::string& out, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
};

} // namespace olm
