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
    // The same into the front of `room`, which only grows (to the most Snappy may
    // write), so that a caller keeping it neither allocates nor zero-fills once it
    // is large enough; `written` is the compressed size.
    static bool CompressBySnappy(const std::string& text, std::string& room, std::size_t& written);
    // False on damaged input or when the result would exceed maxBytes.
    static bool UncompressBySnappy(const std::string& data, std::string& out,
                                   std::size_t maxBytes = 64 * 1024 * 1024);
};

} // namespace olm
