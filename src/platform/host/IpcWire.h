#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Export.h"
#include "host/IpcClientPriIntf.h"

// The local IPC wire format spoken on DIR/run/ipc.sock.
//
// A frame is a 4-byte big-endian body length followed by the body: one JSON
// object (UTF-8, compact). The length is 1 .. kIpcMaxFrameBytes; a longer or
// empty frame is refused and that connection closed.
//
// Client -> host:
//   {"op":"hello","name":NAME}
//       the first frame; the host answers {"op":"ready"}.
//   {"op":"msg","seq":N,"type":T,"data":D[,"obj_id":ID][,"priority":P]}
//       a message for the host's modules; the sender is the hello name. With
//       "obj_id" the message keeps its type and priority P (0..4, default 2).
//       The host answers {"op":"ack","seq":N,"result":R} once its modules have
//       handled it. R is "queued", or why the message was refused: "full" (the
//       outgoing buffer has no room), "oversize" (larger than the buffer or a
//       frame can hold), "empty" (no type or no data) or "refused" (not relayed
//       by rule). A host that predates "result" sends none: read that as queued.
//   {"op":"status","type":"text"|"json"}
//       how the session stands; allowed before the hello, so asking is not a
//       local client coming and going. The host answers
//       {"op":"status","type":STATE,"data":REPORT} (STATE "logged in",
//       "connecting" or "disconnected"; REPORT in the form asked for).
// Host -> client:
//   {"op":"ready"}, {"op":"ack","seq":N,"result":R},
//   {"op":"msg","sender":S,"type":T,"data":D}   a message sent to local clients.
//
// Unknown members are ignored. A frame that does not decode, has an unknown op,
// a message before the hello or a second hello closes the connection.

constexpr std::size_t kIpcFrameHeaderBytes = 4;
constexpr std::size_t kIpcMaxFrameBytes = 8 * 1024 * 1024;
constexpr std::size_t kIpcMaxNameBytes = 256;

enum class IpcOp { Hello, Ready, Msg, Ack, Status };

// One decoded frame. Which fields count depends on `op` (see above).
struct IpcFrame {
    IpcOp op = IpcOp::Msg;
    std::string name;   // hello
    std::string sender; // host -> client msg
    std::string type;
    std::string data;
    bool bWithObjId = false;
    std::string objId;
    int priority = 2;
    uint64_t seq = 0;   // client msg and ack
    std::string result; // ack: empty from a host that predates it
};

// The acknowledgement's "result" text for a result.
OLM_API const char* IpcMsgResultName(IpcMsgResult result);

// The complete frame (header and body) for `frame`.
OLM_API std::string EncodeIpcFrame(const IpcFrame& frame);

// Decodes one frame body; no I/O. False when the body is not a valid frame.
OLM_API bool DecodeIpcBody(const char* body, std::size_t length, IpcFrame& out);
