#include "ControlCommand.h"

#include "protocol/RapidJson.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The explicit length keeps NUL bytes inside the value. The writer escapes line breaks, so the
// JSON stays on one line, as the line-based socket protocol needs.
void WriteMember(Writer& writer, const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void WriteMember(Writer& writer, const char* key, int64_t value) {
    writer.Key(key);
    writer.Int64(value);
}

// Iterative parsing keeps deeply nested input from using up the call stack. Valid JSON that is not
// an object, such as an array, is refused too, because the FindMember calls that follow need an
// object.
bool ParseObject(const std::string& json, rapidjson::Document& doc) {
    doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    return !doc.HasParseError() && doc.IsObject();
}

// A string or a fraction such as 4.5 gives 0 just as a missing member does, so callers cannot tell
// these from a real 0.
int64_t Number(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

} // namespace

std::string stControlCommand::ToJson() const {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    if (kind == Kind::Push) {
        WriteMember(writer, "cmd", std::string("push"));
        WriteMember(writer, "type", strType);
        WriteMember(writer, "data", strData);
        WriteMember(writer, "obj_id", strObjId);
        WriteMember(writer, "frame_size", nFrameSize);
    } else if (kind == Kind::Fault) {
        WriteMember(writer, "cmd", std::string("fault"));
        WriteMember(writer, "mode", std::string(FaultModeName(fault)));
        WriteMember(writer, "count", nFaultCount);
    } else {
        WriteMember(writer, "cmd", std::string("http-fault"));
        WriteMember(writer, "mode", std::string(HttpFaultName(httpFault)));
        WriteMember(writer, "count", nFaultCount);
        WriteMember(writer, "path", strPath);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool stControlCommand::Parse(const std::string& json) {
    rapidjson::Document doc;
    if (!ParseObject(json, doc)) {
        return false;
    }
    *this = stControlCommand();
    const std::string cmd = FindStringMember(doc, "cmd").value_or("");
    if (cmd == "push") {
        kind = Kind::Push;
        strType = FindStringMember(doc, "type").value_or("");
        strData = FindStringMember(doc, "data").value_or("");
        strObjId = FindStringMember(doc, "obj_id").value_or("");
        nFrameSize = Number(doc, "frame_size");
        return !strType.empty() && !strData.empty() &&
               (nFrameSize == 0 || (nFrameSize >= kMinFrameSize && nFrameSize <= kMaxFrameSize));
    }
    if (cmd == "fault") {
        kind = Kind::Fault;
        nFaultCount = Number(doc, "count");
        return ParseFaultMode(FindStringMember(doc, "mode").value_or(""), fault) &&
               nFaultCount >= 0;
    }
    if (cmd == "http-fault") {
        kind = Kind::HttpFault;
        nFaultCount = Number(doc, "count");
        strPath = FindStringMember(doc, "path").value_or("");
        return ParseHttpFault(FindStringMember(doc, "mode").value_or(""), httpFault) &&
               nFaultCount >= 0;
    }
    return false;
}

std::string stControlReply::ToJson() const {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("ok");
    writer.Bool(bOk);
    WriteMember(writer, "agents", nAgents);
    WriteMember(writer, "error", strError);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool stControlReply::Parse(const std::string& json) {
    rapidjson::Document doc;
    if (!ParseObject(json, doc)) {
        return false;
    }
    const auto ok = doc.FindMember("ok");
    bOk = ok != doc.MemberEnd() && ok->value.IsBool() && ok->value.GetBool();
    nAgents = Number(doc, "agents");
    strError = FindStringMember(doc, "error").value_or("");
    return true;
}
