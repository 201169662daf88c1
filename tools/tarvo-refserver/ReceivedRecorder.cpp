/*
 * Turns each decoded message into one compact JSON object and hands it to the line log. The
 * members are written in a fixed order through a streaming writer, which needs each key followed
 * by exactly one value.
 */
#include "ReceivedRecorder.h"

#include "olm/Clock.h"
#include "protocol/RapidJson.h"

namespace {

// Passing the length keeps text with embedded zero bytes whole; a plain C string would end at the
// first one.
void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

} // namespace

bool CReceivedRecorder::Open(const std::string& dir) {
    return m_log.Open(dir + "/received.jsonl");
}

void CReceivedRecorder::Record(const stReceivedMessage& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("time");
    writer.Int64(olm::Clock().WallMs());
    writer.Key("conn");
    writer.Int64(message.nConnection);
    writer.Key("peer");
    WriteString(writer, message.strPeer);
    writer.Key("frame_type");
    writer.Uint(message.nFrameType);
    writer.Key("type");
    WriteString(writer, message.strType);
    writer.Key("seq");
    writer.Int64(message.nSeq);
    writer.Key("uuid");
    WriteString(writer, message.strUuid);
    writer.Key("safe_mode");
    writer.Int64(message.nSafeMode);
    writer.Key("obj_id");
    // Null tells a message without an object id from one whose id is an empty string.
    if (message.bHasObjId) {
        WriteString(writer, message.strObjId);
    } else {
        writer.Null();
    }
    writer.Key("payload");
    WriteString(writer, message.strPayload);
    if (!message.strError.empty()) {
        writer.Key("error");
        WriteString(writer, message.strError);
    }
    writer.EndObject();
    m_log.Append(std::string(buffer.GetString(), buffer.GetSize()));
}
