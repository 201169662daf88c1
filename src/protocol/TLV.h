#pragma once

#include <cstdint>

#include "olm/ToolUtil.h"

// The 6-byte frame header, laid out on the wire exactly as in memory: the frame
// type as two bytes (high first), then the body length as a big-endian signed
// 32-bit number.
#pragma pack(push, 1)
struct stTLV {
    unsigned char cTypeHigh;
    unsigned char cTypeLow;
    int32_t nLength; // big-endian as stored

    stTLV() { Init(); }

    void Init() {
        cTypeHigh = 0;
        cTypeLow = 0;
        nLength = 0;
    }

    uint16_t GetType() const { return static_cast<uint16_t>((cTypeHigh << 8) | cTypeLow); }
    void SetType(uint16_t type) {
        cTypeHigh = static_cast<unsigned char>(type >> 8);
        cTypeLow = static_cast<unsigned char>(type & 0xFF);
    }

    int32_t GetLength() const {
        return static_cast<int32_t>(olm::CToolUtil::FromBigEndian(static_cast<uint32_t>(nLength)));
    }
    void SetLength(int32_t length) {
        nLength = static_cast<int32_t>(olm::CToolUtil::ToBigEndisn(static_cast<uint32_t>(length)));
    }
};
#pragma pack(pop)

static_assert(sizeof(stTLV) == 6, "the frame header is 6 bytes on the wire");
