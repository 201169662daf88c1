// The frame reader fed arbitrary bytes in arbitrary chunks: the first input byte
// picks the chunk size (1..256), the rest is what a peer sends. Beside the
// sanitizers the target checks the reader against a plain walk over the headers:
// the same frames with the same bodies, keep-alives told apart, an out-of-range
// length reported once as an error after the frames before it, and no bytes
// taken beyond the end of the frame being read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/FrameReader.h"

namespace {

constexpr std::size_t kMaxInputBytes = 64 * 1024;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

struct Expected {
    std::vector<stFrame> frames;
    bool error = false;
};

// The frames `bytes` holds, worked out without the reader.
Expected ExpectedFor(const std::string& bytes) {
    Expected expected;
    std::size_t at = 0;
    while (bytes.size() - at >= CFrameReader::kHeaderSize) {
        stFrame frame;
        frame.nType = static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                            static_cast<unsigned char>(bytes[at + 1]));
        frame.nLength = static_cast<int32_t>(BigEndian32(bytes, at + 2));
        at += CFrameReader::kHeaderSize;
        if (frame.nLength < 0 || frame.nLength > CFrameReader::kMaxBody) {
            expected.error = true;
            break;
        }
        const auto length = static_cast<std::size_t>(frame.nLength);
        if (bytes.size() - at < length) {
            break; // the body never completes
        }
        if (frame.nType != CFrameReader::kKeepAliveType) {
            frame.strBody = bytes.substr(at, length);
        }
        at += length;
        expected.frames.push_back(frame);
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInputBytes) {
        return 0;
    }
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Expected expected = ExpectedFor(bytes);

    CFrameReader reader;
    std::size_t got = 0;
    bool error = false;
    for (std::size_t at = 0; at < bytes.size() && !error;) {
        const std::size_t end = std::min(bytes.size(), at + chunk);
        while (at < end && !error) {
            Require(reader.Wanted() <= static_cast<std::size_t>(CFrameReader::kMaxBody));
            const std::size_t taken = reader.Feed(bytes.data() + at, end - at);
            Require(taken <= end - at);
            at += taken;
            stFrame frame;
            switch (reader.Next(frame)) {
            case CFrameReader::Result::NeedMore:
                Require(at == end); // it takes all it is given until a frame completes
                break;
            case CFrameReader::Result::Error:
                error = true;
                break;
            case CFrameReader::Result::KeepAlive:
                Require(frame.nType == CFrameReader::kKeepAliveType && frame.strBody.empty());
                [[fallthrough]];
            case CFrameReader::Result::Frame:
                Require(got < expected.frames.size());
                Require(frame.nType == expected.frames[got].nType);
                Require(frame.nLength == expected.frames[got].nLength);
                Require(frame.strBody == expected.frames[got].strBody);
                ++got;
                break;
            }
        }
    }
    Require(got == expected.frames.size());
    Require(error == expected.error);
    if (error) {
        stFrame frame;
        Require(reader.Next(frame) == CFrameReader::Result::Error);
        Require(reader.Feed(bytes.data(), bytes.size()) == 0);
    }
    return 0;
}
