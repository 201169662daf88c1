#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

// What a metadata service may hand back as an identifier (instance id, serial
// number): at most 256 bytes and no control characters. A longer answer, such
// as the page of a captive portal answering 200, is no identifier.
// A session token goes into a header line under the same rule, with more room.
constexpr std::size_t kMaxMetaValueBytes = 256;
constexpr std::size_t kMaxMetaTokenBytes = 4096;

inline bool IsAcceptableMetaValue(const std::string& value,
                                  std::size_t maxBytes = kMaxMetaValueBytes) {
    return !value.empty() && value.size() <= maxBytes &&
           std::none_of(value.begin(), value.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}
