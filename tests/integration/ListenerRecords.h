#pragma once

#include <functional>
#include <string>
#include <vector>

#include "integration/RefServerProcess.h"

namespace tarvo_e2e {

// A message a local client printed with `tarvo-ipc listen`, one JSON line each.
struct stHeard {
    std::string sender, type, data;
};

// Every well-formed line of a listener's output file, in order.
std::vector<stHeard> ReadHeard(const std::string& path);

// The first message heard whose data is `data`; false when none is (yet).
bool FindHeard(const std::string& path, const std::string& data, stHeard& found);

// Pushes with `tarvo-refserver push` until `heard` holds (a listener that is still
// registering misses the first push): at most 10 pushes, each waited on for 3 s.
bool PushUntilHeard(CRefServerProcess& server, const std::vector<std::string>& pushArgs,
                    const std::function<bool()>& heard);

} // namespace tarvo_e2e
