#pragma once

#include <cstdint>
#include <string>

#include "FaultMode.h"
#include "HttpFault.h"

// A command the push and fault sub-commands hand to the running server over
// DIR/control.sock: one JSON object a line, answered by one JSON line
// {"ok": true|false, "agents": N, "error": ...}.
struct stControlCommand {
    enum class Kind { Push, Fault, HttpFault };

    // A pushed frame may be padded up to this (beyond the module's limit on
    // purpose, but never beyond what a test needs).
    static constexpr int64_t kMinFrameSize = 8;
    static constexpr int64_t kMaxFrameSize = 64 * 1024 * 1024;

    Kind kind = Kind::Push;
    // push
    std::string strType;
    std::string strData;
    std::string strObjId;
    int64_t nFrameSize = 0;
    // fault (and http-fault: the count)
    FaultMode fault = FaultMode::None;
    int64_t nFaultCount = 0;
    // http-fault
    HttpFault httpFault = HttpFault::None;
    std::string strPath;

    std::string ToJson() const;
    // False when the text is no command.
    bool Parse(const std::string& json);
};

struct stControlReply {
    bool bOk = false;
    int64_t nAgents = 0; // agents the push went to
    std::string strError;

    std::string ToJson() const;
    bool Parse(const std::string& json);
};
