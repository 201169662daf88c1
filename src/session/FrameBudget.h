#pragma once

#include <cstddef>
#include <string>

#include "protocol/Wire.h"

// The sizes the envelope encoding gives a frame body, so that a message too large
// for one frame is refused when it is queued instead of being written and ending
// the session. Classic mode only: in new mode the payload is compressed first, so
// only the serialized body tells.
class CFrameBudget {
  public:
    // The largest frame body either side accepts.
    static constexpr std::size_t kMaxBodyBytes = CWire::kMaxBodyBytes;

    static std::size_t Base64Bytes(std::size_t n) { return (n + 2) / 3 * 4; }
    // AES-256-ECB with PKCS#7 padding: always at least one byte of padding.
    static std::size_t AesBytes(std::size_t n) { return (n / 16 + 1) * 16; }

    // The classic-mode frame body of a payload of `payloadBytes` in an envelope
    // whose text, apart from the value of "data", has `envelopeBytes`.
    static std::size_t ClassicBodyBytes(std::size_t payloadBytes, std::size_t envelopeBytes) {
        return Base64Bytes(AesBytes(envelopeBytes + Base64Bytes(AesBytes(payloadBytes))));
    }

    // The envelope text apart from the value of "data" at its shortest: the
    // fields the configuration fills empty, a one-digit sequence number.
    static std::size_t MinEnvelopeBytes(std::size_t typeBytes, std::size_t objIdBytes,
                                        std::size_t traceIdBytes);

    // False when a message of this type and payload cannot fit one classic-mode
    // frame whatever the configuration puts into its envelope.
    static bool MayFitClassicFrame(const std::string& type, const std::string& data,
                                   const std::string& objId, const std::string& traceId);
};
