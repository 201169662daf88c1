/*
 * Formats each connection event as one JSON object and appends it to the log file opened by Open,
 * which has to come before the first Write.
 */
#include "EventLog.h"

#include "olm/Clock.h"
#include "protocol/RapidJson.h"

bool CEventLog::Open(const std::string& dir) {
    return m_log.Open(dir + "/events.jsonl");
}

void CEventLog::Write(int64_t connection, const std::string& peer, const std::string& event,
                      const std::string& detail) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("time");
    // The time is taken when the line is written. Line breaks in the texts are escaped by the
    // writer, so an event cannot spread over two lines.
    writer.Int64(olm::Clock().WallMs());
    writer.Key("conn");
    writer.Int64(connection);
    writer.Key("peer");
    writer.String(peer.data(), static_cast<rapidjson::SizeType>(peer.size()));
    writer.Key("event");
    writer.String(event.data(), static_cast<rapidjson::SizeType>(event.size()));
    writer.Key("detail");
    writer.String(detail.data(), static_cast<rapidjson::SizeType>(detail.size()));
    writer.EndObject();
    m_log.Append(std::string(buffer.GetString(), buffer.GetSize()));
}
