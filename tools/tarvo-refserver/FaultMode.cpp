/*
 * Maps fault modes to their names and back through one table, so a new mode needs its row there to
 * work both ways.
 */
#include "FaultMode.h"

namespace {

struct FaultName {
    FaultMode mode;
    const char* name;
};

const FaultName kFaultNames[] = {
    {FaultMode::None, "none"},
    {FaultMode::CloseOnAccept, "close-on-accept"},
    {FaultMode::OversizeFrame, "oversize-frame"},
    {FaultMode::HalfFrame, "half-frame"},
    {FaultMode::Garbage, "garbage"},
    {FaultMode::Silent, "silent"},
};

} // namespace

// The match is exact and case-sensitive; on failure the caller's mode stays as it was.
bool ParseFaultMode(const std::string& text, FaultMode& mode) {
    for (const FaultName& entry : kFaultNames) {
        if (text == entry.name) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

const char* FaultModeName(FaultMode mode) {
    for (const FaultName& entry : kFaultNames) {
        if (entry.mode == mode) {
            return entry.name;
        }
    }
    // Reached only for a mode without a row.
    return "none";
}
