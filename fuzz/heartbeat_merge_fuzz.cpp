// Heartbeat reports from local clients: any bytes, cut at 0x00 into up to eight
// plugin heartbeats and pod reports, merged by both mergers. The merged texts
// must be empty or one JSON object within the merged-size bound.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/json.h>

#include "heartbeat/HeartbeatJson.h"
#include "heartbeat/MergeObjectHeartbeat.h"
#include "heartbeat/MergePluginHeartbeat.h"
#include "olm/ToolUtil.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void RequireMergedObject(const std::string& text) {
    if (text.empty()) {
        return;
    }
    Require(text.size() <= heartbeat::kMaxMergedBytes);
    Json::Value root;
    Require(heartbeat::ParseBounded(text, heartbeat::kMaxMergedBytes, root) && root.isObject());
}

// The run-time file goes to a directory of the fuzzer's own.
bool UseTempAppDir() {
    char dir[] = "/tmp/heartbeat_fuzz_XXXXXX";
    Require(mkdtemp(dir) != nullptr);
    olm::CToolUtil::SetApplicationDirPath(dir);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static const bool ready = UseTempAppDir();
    (void)ready;
    // No transmit interface: pushes only store, and the test builds.
    static CMergePluginHeartbeat plugins;
    static CMergeObjectHeartbeat objects;

    const std::string input(reinterpret_cast<const char*>(bytes), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 8) {
        const std::size_t end = input.find('\0', start);
        parts.push_back(input.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        plugins.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_" + std::to_string(i), parts[i]);
        objects.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_" + std::to_string(i), parts[i]);
    }
    RequireMergedObject(plugins.GenerateMergedPluginHeartbeatMsg());
    RequireMergedObject(objects.GenerateMergedObjectHeartbeatMsg());
    return 0;
}
