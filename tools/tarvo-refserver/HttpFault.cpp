/*
 * Maps HTTP fault kinds to their names and back through one table shared by both directions.
 */
#include "HttpFault.h"

namespace {

struct stFaultName {
    HttpFault fault;
    const char* name;
};

constexpr stFaultName kNames[] = {
    {HttpFault::None, "none"},        {HttpFault::Status500, "status500"},
    {HttpFault::Timeout, "timeout"},  {HttpFault::Truncated, "truncated"},
    {HttpFault::NotJson, "not-json"}, {HttpFault::Oversize, "oversize"},
    {HttpFault::Drip, "drip"},
};

} // namespace

// Names must match exactly; an unknown one returns false and leaves out unchanged.
bool ParseHttpFault(const std::string& name, HttpFault& out) {
    for (const stFaultName& entry : kNames) {
        if (name == entry.name) {
            out = entry.fault;
            return true;
        }
    }
    return false;
}

const char* HttpFaultName(HttpFault fault) {
    for (const stFaultName& entry : kNames) {
        if (fault == entry.fault) {
            return entry.name;
        }
    }
    // A value without a row in the table falls back to this name.
    return "none";
}
