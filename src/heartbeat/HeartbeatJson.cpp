#include "heartbeat/HeartbeatJson.h"

#include <sys/utsname.h>

#include <cstdio>
#include <memory>

#include <json/json.h>

#include "common/BoundedJsonValue.h"
#include "common/Singleton.h"
#include "host/Config.h"
#include "olm/StringUtil.h"
#include "olm/TimeUtil.h"

namespace heartbeat {

bool ParseBounded(const std::string& text, std::size_t limit, Json::Value& root) {
    return ParseBoundedJsonValue(text, limit, kMaxJsonDepth, root);
}

std::string Styled(const Json::Value& value) {
    return value.toStyledString();
}

namespace {

// The writer takes a byte from 0x80 on for the lead of a sequence of 2 (below
// 0xE0), 3 (below 0xF0) or 4 (below 0xF8) bytes, whatever bytes follow, and
// writes it as one six-byte \u escape, two for 4 bytes; a byte from 0xF8 on, or a
// sequence running past the end, is one escape for that byte alone.
std::size_t EscapedSequenceLength(unsigned char lead, std::size_t remaining) {
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
    return length <= remaining ? length : 1;
}

std::size_t QuotedSize(const char* text, std::size_t length) {
    std::size_t size = 2;
    for (std::size_t i = 0; i < length;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // A control byte may become a six-byte \u escape.
            size += c < 0x20 ? 6 : (c == '"' || c == '\\' ? 2 : 1);
            ++i;
            continue;
        }
        const std::size_t sequence = EscapedSequenceLength(c, length - i);
        size += sequence == 4 ? 12 : 6;
        i += sequence;
    }
    return size;
}

// Starts at 1 so that zero counts as one digit; 10 takes one division and gives 2.
std::size_t Digits(uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The styled writer puts a container on lines of its own, indented by one tab a
// level, and each member on a line "<tabs>"key" : value,".
std::size_t StyledSizeAt(const Json::Value& value, std::size_t depth) {
    switch (value.type()) {
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        return QuotedSize(begin, static_cast<std::size_t>(end - begin));
    }
    case Json::intValue:
        return 1 +
               Digits(static_cast<uint64_t>(value.asLargestInt() < 0 ? -(value.asLargestInt() + 1)
                                                                     : value.asLargestInt()));
    case Json::uintValue:
        return Digits(value.asLargestUInt());
    case Json::realValue:
        return 25; // %.17g and an exponent
    case Json::arrayValue:
    case Json::objectValue: {
        // Covers the two brackets, their line ends and the indentation of both bracket lines.
        std::size_t size = 2 * depth + 4;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Each member pays for its deeper indentation plus 5 for separators and the line end.
            // The object {"a": true} at depth 0 comes to 4 + (1 + 5 + 5) + 3 = 18.
            size += depth + 1 + 5 + StyledSizeAt(*it, depth + 1);
            if (value.isObject()) {
                const char* end = nullptr;
                const char* key = it.memberName(&end);
                size += QuotedSize(key, static_cast<std::size_t>(end - key));
            }
        }
        return size;
    }
    default:
        return 5; // null, true, false
    }
}

} // namespace

std::size_t StyledSize(const Json::Value& value, int depth) {
    return StyledSizeAt(value, static_cast<std::size_t>(depth)) + 1; // and a line end
}

UnameFacts ReadUname() {
    UnameFacts facts;
    struct utsname name {};
    // If uname fails, all three strings stay empty. On success the platform reads like
    // "Linux_x86_64".
    if (uname(&name) == 0) {
        facts.platform = std::string(name.sysname) + "_" + name.machine;
        facts.sysinfo = name.release;
        facts.machine = name.machine;
    }
    return facts;
}

std::string LocalTimeNow() {
    return olm::CTimeUtil(olm::CTimeUtil::GetCurrentDataTime()).ToString("%Y-%m-%d %H:%M:%S");
}

// Falls back to 60000 when there is no host configuration or the setting is empty, not a number or
// out of range. Nothing is clamped: "1500" gives 1500, but "999" gives 60000.
uint32_t ReportPeriodMs() {
    constexpr uint32_t kDefault = 60000;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config == nullptr) {
        return kDefault;
    }
    const std::string text = config->GetValue("report_period_ms");
    bool ok = false;
    // Empty text skips the conversion, leaving `ok` false and so selecting the default.
    const long value = text.empty() ? 0 : olm::CStringUtil::StringToInt(text, &ok);
    return ok && value >= 1000 && value <= static_cast<long>(kDefault)
               ? static_cast<uint32_t>(value)
               : kDefault;
}

} // namespace heartbeat
