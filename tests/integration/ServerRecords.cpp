/*
 * Turns the reference server's line-by-line JSON logs into structs the tests can query. Both
 * public readers pass a path and a lambda to ReadLines, which loads the whole file, parses each
 * line by itself and keeps the JSON objects in file order. The lambdas fill the fields through
 * Text and Number, whose defaults stand in for members that are missing or of another type.
 */
#include "integration/ServerRecords.h"

#include <sstream>

#include <rapidjson/document.h>

#include "support/WaitFor.h"

namespace tarvo_e2e {

namespace {

std::string Text(const rapidjson::Value& doc, const char* key) {
    const auto it = doc.FindMember(key);
    return it != doc.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// A result of 0 can mean a real zero, a missing member or a value that is no signed 64-bit
// integer, such as 1.5 or "7".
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
        // A line cut short, such as {"time":12 without its brace, fails to parse and is dropped; a
        // later call reads the file afresh and finds it once complete.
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
        r.type = Text(doc, "type");
        r.seq = Number(doc, "seq");
        // Number would give 0 for a missing member, which is also a real safe_mode, so absence is
        // kept apart as -1.
        r.safeMode = doc.HasMember("safe_mode") && doc["safe_mode"].IsInt64()
                         ? doc["safe_mode"].GetInt64()
                         : -1;
        r.objId = Text(doc, "obj_id");
        r.uuid = Text(doc, "uuid");
        r.payload = Text(doc, "payload");
        r.error = Text(doc, "error");
        return r;
    });
}

std::vector<stServerEvent> ReadEvents(const std::string& path) {
    return ReadLines<stServerEvent>(path, [](const rapidjson::Document& doc) {
        stServerEvent e;
        e.time = Number(doc, "time");
        e.conn = Number(doc, "conn");
        e.event = Text(doc, "event");
        e.detail = Text(doc, "detail");
        return e;
    });
}

} // namespace tarvo_e2e
