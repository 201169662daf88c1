#include "protocol/Wire.h"

#include <cstring>

namespace {

stTLV MakeHeader(uint16_t type, int32_t length) {
    stTLV header;
    header.SetType(type);
    header.SetLength(length);
    return header;
}

} // namespace

std::string CWire::Header(uint16_t type, int32_t length) {
    const stTLV header = MakeHeader(type, length);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

std::string CWire::Frame(uint16_t type, const std::string& body) {
    const stTLV header = MakeHeader(type, static_cast<int32_t>(body.size()));
    std::string frame;
    frame.reserve(sizeof(header) + body.size());
    frame.append(reinterpret_cast<const char*>(&header), sizeof(header));
    frame += body;
    return frame;
}

stTLV CWire::DecodeHeader(const char* bytes) {
    stTLV header;
    std::memcpy(&header, bytes, sizeof(header));
    return header;
}
