#pragma once

#include <cstddef>
#include <string>

#include "common/Export.h"

namespace olm {

// Snappy raw block format.
class OLM_API CZipUtil {
  public:
    static std::string CompressBySnappy(const std::string& text);
    // The same written into `out`'s own storage, so a caller that keeps `out`
    // allocates nothing once it has room; false (out cleared) on failure.
    static bool CompressBySnappy(const std::string& text, std::string& out);
    // The most CompressBySnappy writes for `length` bytes of input.
    static std::size_t MaxCompressedLength(std::size_t length);
    // The same into a caller's buffer of MaxCompressedLength(length) bytes, never
    // zero-filled; `written` is the compressed size.
    static bool CompressBySnappy(const char* data, std::size_t length, char* out,
                                 std::size_t& written);
    // False on damaged input or when the result would exceed maxBytes.
    static bool UncompressBySnappy(const std::string& data, std::string& out,
                                   std::size_t maxBytes = 64 * 1024 * 1024);
};

} // namespace olm
