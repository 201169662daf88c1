#pragma once

// rapidjson 1.1.0 offsets its null stack pointer before the first allocation,
// which clang's -fsanitize=pointer-overflow reports on every parse. The arithmetic
// is never dereferenced; the check is switched off for rapidjson's own functions
// only, so sanitizer builds keep stopping on real faults in ours.
#if defined(__clang__)
#pragma clang diagnostic push
// rapidjson redeclares a few functions after defining them; those keep the check.
#pragma clang diagnostic ignored "-Wignored-attributes"
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang diagnostic pop
#endif

#include <optional>
#include <string>

// The string member `key` of `value`; nothing when `value` is not an object, has
// no such member, or holds another type there.
inline std::optional<std::string> FindStringMember(const rapidjson::Value& value, const char* key) {
    if (!value.IsObject()) {
        return std::nullopt;
    }
    const auto it = value.FindMember(key);
    if (it == value.MemberEnd() || !it->value.IsString()) {
        return std::nullopt;
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}
