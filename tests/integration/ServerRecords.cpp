/*
 * Turns JSON-lines logs into vectors of records, in file order. ReadLines reads and parses, and
 * each public reader passes it a lambda that fills one record from one object. Nothing is kept
 * between calls, so a caller that polls gets the whole file parsed again.
 */
#include "integration/ServerRecords.h"

#include <sstream>

#include "common/RapidJson.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {

namespace {

int64_t Number(const rapidjson::Value& doc, const char* key) {
    const auto it = doc.FindMember(key);
    return it != doc.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

template <typename Record, typename Fill>
std::vector<Record> ReadLines(const std::string& path, Fill fill) {
    std::vector<Record> all;
    std::istringstream lines(tarvo_test::ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        // A half-written last line such as {"seq":4 fails to parse and is dropped; a later call
        // picks it up once complete.
        if (!doc.HasParseError() && doc.IsObject()) {
            all.push_back(fill(doc));
        }
    }
    return all;
}

} // namespace

std::vector<stReceived> ReadReceived(const std::string& path) {
    return ReadLines<stReceived>(path, [](const rapidjson::Document& doc) {
        stReceived r;
        r.time = Number(doc, "time");
        r.conn = Number(doc, "conn");
        r.frameType = static_cast<int>(Number(doc, "frame_type"));
        r.type = FindStringMember(doc, "type").value_or("");
        r.seq = Number(doc, "seq");
        // Number would turn a missing or null value into 0; -1 keeps it apart from a recorded 0.
        r.safeMode = doc.HasMember("safe_mode") && doc["safe_mode"].IsInt64()
                         ? doc["safe_mode"].GetInt64()
                         : -1;
        r.objId = FindStringMember(doc, "obj_id").value_or("");
        r.uuid = FindStringMember(doc, "uuid").value_or("");
        r.payload = FindStringMember(doc, "payload").value_or("");
        r.error = FindStringMember(doc, "error").value_or("");
        return r;
    });
}

std::vector<stServerEvent> ReadEvents(const std::string& path) {
    return ReadLines<stServerEvent>(path, [](const rapidjson::Document& doc) {
        stServerEvent e;
        e.time = Number(doc, "time");
        e.conn = Number(doc, "conn");
        e.event = FindStringMember(doc, "event").value_or("");
        e.detail = FindStringMember(doc, "detail").value_or("");
        return e;
    });
}

} // namespace tarvo_e2e
