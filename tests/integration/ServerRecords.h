#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo_e2e {

// One line of the reference server's received.jsonl.
struct stReceived {
    int64_t time = 0;
    int64_t conn = 0;
    int frameType = 0;
    std::string type;
    int64_t seq = 0;
    int64_t safeMode = -1;
    std::string objId; // "" when null
    std::string uuid;  // the envelope's machine uuid
    std::string payload;
    std::string error; // "" when the message passed the server's checks
};

// One line of its events.jsonl.
struct stServerEvent {
    int64_t time = 0;
    int64_t conn = 0;
    std::string event;
    std::string detail;
};

// Whole lines only: a line still being written is skipped.
std::vector<stReceived> ReadReceived(const std::string& path);
std::vector<stServerEvent> ReadEvents(const std::string& path);

} // namespace tarvo_e2e
