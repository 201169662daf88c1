#include "olm/ZipUtil.h"

#include <snappy.h>

#include <exception>

namespace olm {

std::string CZipUtil::CompressBySnappy(const std::string& text) {
    try {
        std::string compressed;
        snappy::Compress(text.data(), text.size(), &compressed);
        return compressed;
    } catch (const std::exception&) {
        return std::string();
    }
}

bool CZipUtil::CompressBySnappy(const std::string& text, std::string& out) {
    std::size_t written = 0;
    if (!CompressBySnappy(text, out, written)) {
        return false;
    }
    out.resize(written);
    return true;
}

bool CZipUtil::CompressBySnappy(const std::string& text, std::string& room, std::size_t& written) {
    written = 0;
    try {
        const std::size_t most = snappy::MaxCompressedLength(text.size());
        if (room.size() < most) {
            room.resize(most);
        }
        snappy::RawCompress(text.data(), text.size(), &room[0], &written);
        return true;
    } catch (const std::exception&) {
        room.clear();
        return false;
    }
}

bool CZipUtil::UncompressBySnappy(const std::string& data, std::string& out, std::size_t maxBytes) {
    out.clear();
    try {
        // The length header is checked before anything is allocated for it.
        std::size_t length = 0;
        if (!snappy::GetUncompressedLength(data.data(), data.size(), &length) ||
            length > maxBytes) {
            return false;
        }
        std::string result;
        if (!snappy::Uncompress(data.data(), data.size(), &result) || result.size() != length) {
            return false;
        }
        // `out` is filled only after full success, so a false return leaves it empty.
        out.swap(result);
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

} // namespace olm
