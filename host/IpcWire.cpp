#include "host/IpcWire.h"

#include <cstring>
#include <optional>
#include <utility>

#include "common/JsonDepth.h"
#include "common/RapidJson.h"

namespace {

// OpFromName compares against these same strings, so both directions share one spelling. A new op
// needs a case here and a place in that function's list.
const char* OpName(IpcOp op) {
    switch (op) {
    case IpcOp::Hello:
        return "hello";
    case IpcOp::Ready:
        return "ready";
    case IpcOp::Msg:
        return "msg";
    case IpcOp::Ack:
        return "ack";
    case IpcOp::Status:
        return "status";
    }
    return "";
}

bool OpFromName(const std::string& name, IpcOp& op) {
    for (IpcOp candidate : {IpcOp::Hello, IpcOp::Ready, IpcOp::Msg, IpcOp::Ack, IpcOp::Status}) {
        if (name == OpName(candidate)) {
            op = candidate;
            return true;
        }
    }
    return false;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed so that a value with a NUL byte inside is written whole instead of being
// cut there.
void WriteString(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void WriteMsgMembers(Writer& w, const IpcFrame& f) {
    if (!f.sender.empty()) {
        WriteString(w, "sender", f.sender);
    }
    w.Key("seq");
    w.Uint64(f.seq);
    WriteString(w, "type", f.type);
    WriteString(w, "data", f.data);
    // obj_id and priority are written together or not at all. The decoder sets bWithObjId from the
    // presence of obj_id, so an empty id stays distinct from none.
    if (f.bWithObjId) {
        WriteString(w, "obj_id", f.objId);
        w.Key("priority");
        w.Int(f.priority);
    }
}

// Reads an optional string member; false when present with another type.
bool OptionalString(const rapidjson::Value& obj, const char* key, std::string& out,
                    bool* present = nullptr) {
    const bool has = obj.HasMember(key);
    if (present) {
        *present = has;
    }
    if (!has) {
        return true;
    }
    std::optional<std::string> text = FindStringMember(obj, key);
    if (!text) {
        return false;
    }
    out = std::move(*text);
    return true;
}

bool OptionalUint64(const rapidjson::Value& obj, const char* key, uint64_t& out) {
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd()) {
        return true;
    }
    // Refuses negative numbers, strings and anything with a decimal point, even 7.0.
    if (!it->value.IsUint64()) {
        return false;
    }
    out = it->value.GetUint64();
    return true;
}

// The name is required, although the helper treats it as optional: present turns its absence into
// a refusal. The limit counts bytes, not characters.
bool DecodeHello(const rapidjson::Value& obj, IpcFrame& out) {
    bool present = false;
    if (!OptionalString(obj, "name", out.name, &present) || !present) {
        return false;
    }
    return !out.name.empty() && out.name.size() <= kIpcMaxNameBytes;
}

// Only a non-empty type is required; data, sender, seq, obj_id and priority may be missing.
bool DecodeMsg(const rapidjson::Value& obj, IpcFrame& out) {
    bool hasType = false;
    if (!OptionalString(obj, "type", out.type, &hasType) || !hasType || out.type.empty()) {
        return false;
    }
    if (!OptionalString(obj, "data", out.data) || !OptionalString(obj, "sender", out.sender) ||
        !OptionalUint64(obj, "seq", out.seq) ||
        !OptionalString(obj, "obj_id", out.objId, &out.bWithObjId)) {
        return false;
    }
    auto prio = obj.FindMember("priority");
    if (prio != obj.MemberEnd()) {
        // A priority outside 0 to 4 refuses the whole message instead of being clamped. IsInt
        // comes first because GetInt must not be called on another kind of value.
        if (!prio->value.IsInt() || prio->value.GetInt() < 0 || prio->value.GetInt() > 4) {
            return false;
        }
        out.priority = prio->value.GetInt();
    }
    return true;
}

// A copy of the body to parse in place, kept per thread so that a frame costs no
// allocation; given back after a large one, so an idle thread holds little.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

// Frames are flat objects. Deeper nesting is refused before parsing, so neither
// the stack nor the parser's memory grows with what a local client sends.
constexpr int kMaxNesting = 16;

} // namespace

const char* IpcMsgResultName(IpcMsgResult result) {
    switch (result) {
    case IpcMsgResult::kQueued:
        return "queued";
    case IpcMsgResult::kFull:
        return "full";
    case IpcMsgResult::kOversize:
        return "oversize";
    case IpcMsgResult::kEmpty:
        return "empty";
    case IpcMsgResult::kRefused:
        break;
    }
    return "refused";
}

std::string EncodeIpcFrame(const IpcFrame& frame) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("op");
    w.String(OpName(frame.op));
    switch (frame.op) {
    case IpcOp::Hello:
        WriteString(w, "name", frame.name);
        break;
    case IpcOp::Ready:
        break;
    case IpcOp::Ack:
        w.Key("seq");
        w.Uint64(frame.seq);
        if (!frame.result.empty()) {
            WriteString(w, "result", frame.result);
        }
        break;
    case IpcOp::Msg:
        WriteMsgMembers(w, frame);
        break;
    case IpcOp::Status:
        WriteString(w, "type", frame.type);
        WriteString(w, "data", frame.data);
        break;
    }
    w.EndObject();

    const std::size_t length = buffer.GetSize();
    std::string out;
    out.reserve(kIpcFrameHeaderBytes + length);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    out.append(buffer.GetString(), length);
    return out;
}

bool DecodeIpcBody(const char* body, std::size_t length, IpcFrame& out) {
    if (JsonNestsDeeperThan(body, length, kMaxNesting) ||
        std::memchr(body, '\0', length) != nullptr) {
        return false;
    }
    // In place: the strings are decoded within the copy instead of being copied
    // through the parser's stack. The copy ends in the NUL that a body never holds
    // (refused above), so the parse ends where the body does.
    thread_local std::string scratch;
    scratch.assign(body, length);
    struct GiveBackLarge {
        ~GiveBackLarge() {
            if (scratch.capacity() > kKeptScratchBytes) {
                std::string().swap(scratch);
            }
        }
    } giveBack;
    char poolBuffer[2048];
    rapidjson::MemoryPoolAllocator<> pool(poolBuffer, sizeof(poolBuffer));
    rapidjson::CrtAllocator stackAllocator;
    rapidjson::Document doc(&pool, 1024, &stackAllocator);
    // Iterative: no recursion on the service thread's stack in any case.
    doc.ParseInsitu<rapidjson::kParseIterativeFlag>(&scratch[0]);
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    auto op = doc.FindMember("op");
    if (op == doc.MemberEnd() || !op->value.IsString()) {
        return false;
    }
    IpcFrame frame;
    if (!OpFromName(std::string(op->value.GetString(), op->value.GetStringLength()), frame.op)) {
        return false;
    }
    bool ok = true;
    switch (frame.op) {
    case IpcOp::Hello:
        ok = DecodeHello(doc, frame);
        break;
    case IpcOp::Ready:
        break;
    case IpcOp::Ack:
        ok = OptionalUint64(doc, "seq", frame.seq) && OptionalString(doc, "result", frame.result);
        break;
    case IpcOp::Msg:
        ok = DecodeMsg(doc, frame);
        break;
    case IpcOp::Status:
        ok = OptionalString(doc, "type", frame.type) && OptionalString(doc, "data", frame.data);
        break;
    }
    if (ok) {
        out = std::move(frame);
    }
    return ok;
}
