#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Json {
class Value;
}

// What the two heartbeat mergers share: bounded JSON reading, the styled
// writer, the host facts from uname, the merge period and log-safe text.
namespace heartbeat {

// A heartbeat or pod report above this is refused.
constexpr std::size_t kMaxReportBytes = 1024 * 1024;
// Deeper nesting is refused before parsing.
constexpr int kMaxJsonDepth = 64;
// A merged message stays below this many bytes, so that its frame (the payload
// encrypted, Base64-encoded, wrapped and encoded again) stays within the frame
// limit of 5242880 bytes: 2 MiB grows to about 3.8 MB on the wire.
constexpr std::size_t kMaxMergedBytes = 2 * 1024 * 1024;

// Parses text of at most `limit` bytes nested at most kMaxJsonDepth deep. False
// (root null) on anything else; never throws.
bool ParseBounded(const std::string& text, std::size_t limit, Json::Value& root);
// jsoncpp's styled text.
std::string Styled(const Json::Value& value);
// An upper bound of the value's size in styled text, written `depth` levels deep.
std::size_t StyledSize(const Json::Value& value, int depth);

struct UnameFacts {
    std::string platform; // system name + "_" + machine; empty when uname fails
    std::string sysinfo;  // release
    std::string machine;
};
UnameFacts ReadUname();

// Local time now, "%Y-%m-%d %H:%M:%S".
std::string LocalTimeNow();

// The period of the once-a-minute reports (the merges, the statistics check)
// in milliseconds: 60000, or the agent_config test
// setting "report_period_ms" (1000 to 60000) when the host has one.
uint32_t ReportPeriodMs();
// A merged message is not due while this many milliseconds or fewer have passed
// since the last one: 58999 for the 60-second period, so they leave at least
// 59 s apart.
inline uint32_t MinSendGapMs(uint32_t periodMs) {
    return periodMs > 1001 ? periodMs - 1001 : 0;
}

} // namespace heartbeat
