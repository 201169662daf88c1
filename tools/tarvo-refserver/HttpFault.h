#pragma once

#include <string>

// How the HTTP side misbehaves on purpose (--http-fault).
enum class HttpFault {
    None,
    Status500, // answers 500
    Timeout,   // reads the request and never answers
    Truncated, // announces the whole body, sends half of it and closes
    NotJson,   // answers 200 with a body that is no JSON
    Oversize,  // answers 200 with a body one byte past 16 MiB, the most the agent takes
    Drip,      // sends the answer one byte every 200 ms
};

bool ParseHttpFault(const std::string& name, HttpFault& out);
const char* HttpFaultName(HttpFault fault);
