#pragma once

#include <cstdint>
#include <string>

#include "JsonLineLog.h"

// DIR/events.jsonl: what happened on the agent connections, one JSON object a line,
//   {"time": <wall-clock ms>, "conn": N, "peer": "127.0.0.1:port", "event": ..., "detail": ...}
// Events: "accept", "fault" (detail: the mode), "login" (answered), "keepalive"
// (one came from the agent), "push", "error" (detail: the reason), "close"
// (detail: who closed). Tests read the reconnect timing from the accepts.
class CEventLog {
  public:
    bool Open(const std::string& dir);
    void Write(int64_t connection, const std::string& peer, const std::string& event,
               const std::string& detail = std::string());

  private:
    CJsonLineLog m_log;
};
