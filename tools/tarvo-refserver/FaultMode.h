#pragma once

#include <string>

// How the server misbehaves towards a newly accepted agent, for tests.
enum class FaultMode {
    None,          // a well-behaved peer
    CloseOnAccept, // closes the connection at once
    OversizeFrame, // announces a body one byte above the 5 MiB limit, then stalls
    HalfFrame,     // sends the first half of a frame, then stalls
    Garbage,       // sends undecodable frames and a broken header, then stalls
    Silent,        // reads and records, but never answers and sends no keep-alive
};

// "none", "close-on-accept", "oversize-frame", "half-frame", "garbage", "silent".
bool ParseFaultMode(const std::string& text, FaultMode& mode);
const char* FaultModeName(FaultMode mode);
