#pragma once

#include <cstddef>
#include <string>

// Whether the text nests brackets ('{', '[') outside JSON strings deeper than
// limit. Linear, no recursion, any bytes: callers run it before a parser so that
// neither the stack nor the parser's memory grows with what a peer sends.
// Stray closing brackets never lower the depth below zero.
inline bool JsonNestsDeeperThan(const char* text, std::size_t length, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if ((c == '{' || c == '[') && ++depth > limit) {
            return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

inline bool JsonNestsDeeperThan(const std::string& text, int limit) {
    return JsonNestsDeeperThan(text.data(), text.size(), limit);
}
