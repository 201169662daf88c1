// The host's local IPC wire: arbitrary bytes fed to the frame reader in arbitrary
// fragments (the first input byte picks the fragment size), every frame it yields
// encoded again and decoded again to the same frame, and the raw input decoded as
// one frame body. A small body limit lets the fuzzer reach the oversize refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/IpcFrameReader.h"
#include "host/IpcWire.h"

namespace {

constexpr std::size_t kFuzzMaxBody = 64 * 1024;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The members that survive an encode for the frame's op.
bool SameFrame(const IpcFrame& a, const IpcFrame& b) {
    if (a.op != b.op) {
        return false;
    }
    switch (a.op) {
    case IpcOp::Hello:
        return a.name == b.name;
    case IpcOp::Ready:
        return true;
    case IpcOp::Ack:
        return a.seq == b.seq;
    case IpcOp::Msg:
        return a.sender == b.sender && a.seq == b.seq && a.type == b.type && a.data == b.data &&
               a.bWithObjId == b.bWithObjId && a.objId == b.objId &&
               (!a.bWithObjId || a.priority == b.priority);
    case IpcOp::Status:
        return a.type == b.type && a.data == b.data;
    }
    return false;
}

void RequireRoundTrip(const IpcFrame& frame) {
    const std::string encoded = EncodeIpcFrame(frame);
    Require(encoded.size() > kIpcFrameHeaderBytes);
    IpcFrame again;
    Require(DecodeIpcBody(encoded.data() + kIpcFrameHeaderBytes,
                          encoded.size() - kIpcFrameHeaderBytes, again));
    Require(SameFrame(frame, again));
    if (frame.op == IpcOp::Msg && frame.bWithObjId) {
        Require(again.priority >= 0 && again.priority <= 4);
    }
}

void FeedInChunks(const char* bytes, std::size_t size, std::size_t chunk) {
    CIpcFrameReader reader(kFuzzMaxBody);
    std::size_t fed = 0;
    while (fed < size) {
        const std::size_t n = std::min(chunk, size - fed);
        reader.Feed(bytes + fed, n);
        fed += n;
        IpcFrame frame;
        CIpcFrameReader::Result result;
        while ((result = reader.Next(frame)) == CIpcFrameReader::kFrame) {
            RequireRoundTrip(frame);
        }
        if (result == CIpcFrameReader::kError) {
            // The error lasts: nothing more comes out, whatever arrives later.
            Require(reader.HasError());
            reader.Feed(bytes, size);
            Require(reader.Next(frame) == CIpcFrameReader::kError);
            return;
        }
        // Waiting for more never holds a complete oversized body.
        Require(reader.Pending() <= fed);
        Require(reader.Pending() < kIpcFrameHeaderBytes + kFuzzMaxBody);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    FeedInChunks(bytes, length, chunk);

    IpcFrame frame;
    if (DecodeIpcBody(bytes, length, frame)) {
        RequireRoundTrip(frame);
    }
    return 0;
}
