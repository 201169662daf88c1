/*
 * Turns a listener's output file into messages and repeats server pushes until a caller's
 * condition holds. FindHeard goes through ReadHeard, which parses the file afresh on each call, so
 * conditions built on them see lines added since the last poll. Nothing is kept between calls.
 */
#include "integration/ListenerRecords.h"

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/WaitFor.h"

namespace tarvo_e2e {

using namespace std::chrono_literals;

std::vector<stHeard> ReadHeard(const std::string& path) {
    std::vector<stHeard> all;
    std::istringstream lines(tarvo_test::ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        auto isText = [&doc](const char* key) { return doc.HasMember(key) && doc[key].IsString(); };
        // IsObject is tested before the keys because HasMember needs an object. A half-written
        // last line is skipped here and picked up by a later read.
        if (doc.HasParseError() || !doc.IsObject() || !isText("sender") || !isText("type") ||
            !isText("data")) {
            continue;
        }
        all.push_back(
            {doc["sender"].GetString(), doc["type"].GetString(), doc["data"].GetString()});
    }
    return all;
}

bool FindHeard(const std::string& path, const std::string& data, stHeard& found) {
    for (const stHeard& h : ReadHeard(path)) {
        if (h.data == data) {
            found = h;
            return true;
        }
    }
    return false;
}

bool PushUntilHeard(CRefServerProcess& server, const std::vector<std::string>& pushArgs,
                    const std::function<bool()>& heard) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (server.Push(pushArgs) != 0) {
            ADD_FAILURE() << "tarvo-refserver push failed";
            return false;
        }
        if (tarvo_test::WaitFor(heard, 3s, 20ms)) {
            return true;
        }
    }
    return false;
}

} // namespace tarvo_e2e
