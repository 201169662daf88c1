/*
 * Converts between the cache struct and a flat JSON object, driven by two tables that pair a key
 * with a pointer to its member. Parse and Render walk the same tables, so a field added there is
 * both read and written; cache_mode is handled apart because it is signed. The text is checked as
 * a whole before any member changes, so a bad document alters nothing, while a bad key affects
 * only its own member.
 */
#include "config/HistoryInfoParser.h"

#include <limits>
#include <memory>

#include <json/json.h>

#include "common/BoundedJsonValue.h"

namespace {

struct StringField {
    const char* key;
    std::string stHistoryInfo::*member;
};

struct TimeField {
    const char* key;
    int64_t stHistoryInfo::*member;
};

const StringField kStringFields[] = {
    {"tcp_domain", &stHistoryInfo::tcp_domain},
    {"tcp_ip", &stHistoryInfo::tcp_ip},
    {"http_get_domain", &stHistoryInfo::http_get_domain},
    {"http_post_domain", &stHistoryInfo::http_post_domain},
    {"instance_id", &stHistoryInfo::instance_id},
};

const TimeField kTimeFields[] = {
    {"fail_time_with_update2", &stHistoryInfo::fail_time_with_update2},
    {"success_time_with_update2", &stHistoryInfo::success_time_with_update2},
    {"meta_server_fail_time", &stHistoryInfo::meta_server_fail_time},
    {"meta_server_success_time", &stHistoryInfo::meta_server_success_time},
};

// The cache is one flat object; the reader already bounds its size.
constexpr int kMaxCacheDepth = 16;

bool ParseObject(const std::string& text, Json::Value& root) {
    // The size limit is the text's own length, so it adds no limit of its own here. A valid array
    // or bare number parses but is then refused by isObject.
    return ParseBoundedJsonValue(text, text.size(), kMaxCacheDepth, root) && root.isObject();
}

void NoteBadKey(std::vector<std::string>* badKeys, const char* key) {
    if (badKeys != nullptr) {
        badKeys->emplace_back(key);
    }
}

// Times are kept signed: a value above the signed range does not fit either.
bool FitsTime(const Json::Value& value) {
    // Negative numbers and fractions fail isUInt64. 9223372036854775807 still fits; one more is
    // refused, since the cast in Parse could not hold it.
    return value.isUInt64() &&
           value.asUInt64() <= static_cast<Json::UInt64>(std::numeric_limits<int64_t>::max());
}

// Negative times are written as 0 because FitsTime would refuse them on the next read: -5 is
// stored as 0, not as a value that comes back as a bad key.
Json::UInt64 TimeForJson(int64_t seconds) {
    return seconds > 0 ? static_cast<Json::UInt64>(seconds) : 0;
}

} // namespace

// Does not use the field tables, so a member added to the struct has to be added here as well.
bool stHistoryInfo::operator==(const stHistoryInfo& other) const {
    return tcp_domain == other.tcp_domain && tcp_ip == other.tcp_ip &&
           http_get_domain == other.http_get_domain && http_post_domain == other.http_post_domain &&
           instance_id == other.instance_id && cache_mode == other.cache_mode &&
           fail_time_with_update2 == other.fail_time_with_update2 &&
           success_time_with_update2 == other.success_time_with_update2 &&
           meta_server_fail_time == other.meta_server_fail_time &&
           meta_server_success_time == other.meta_server_success_time;
}

bool CHistoryInfoParser::Parse(const std::string& text, stHistoryInfo& info,
                               std::vector<std::string>* badKeys) {
    Json::Value parsed;
    if (!ParseObject(text, parsed)) {
        return false;
    }
    const Json::Value& root = parsed; // const lookups add no members
    for (const StringField& field : kStringFields) {
        const Json::Value& value = root[field.key];
        // A missing key and an explicit null look the same here: both clear the member without a
        // report. A number such as 5 clears it too, but its key is reported.
        if (value.isString()) {
            info.*field.member = value.asString();
        } else {
            (info.*field.member).clear();
            if (!value.isNull()) {
                NoteBadKey(badKeys, field.key);
            }
        }
    }
    const Json::Value& mode = root["cache_mode"];
    // Any signed 64-bit value is taken, -1 included. Otherwise the member keeps what it held, so
    // reading again does not reset the mode.
    if (mode.isInt64()) {
        info.cache_mode = mode.asInt64();
    } else if (!mode.isNull()) {
        NoteBadKey(badKeys, "cache_mode");
    }
    for (const TimeField& field : kTimeFields) {
        const Json::Value& value = root[field.key];
        if (FitsTime(value)) {
            info.*field.member = static_cast<int64_t>(value.asUInt64());
        } else if (!value.isNull()) {
            NoteBadKey(badKeys, field.key);
        }
    }
    return true;
}

// Every field is written, even when empty or 0, so the file shows the full set of keys. A negative
// time is the one value that changes on the way: it comes back as 0.
std::string CHistoryInfoParser::Render(const stHistoryInfo& info) {
    Json::Value root(Json::objectValue);
    for (const StringField& field : kStringFields) {
        root[field.key] = info.*field.member;
    }
    root["cache_mode"] = Json::Int64(info.cache_mode);
    for (const TimeField& field : kTimeFields) {
        root[field.key] = TimeForJson(info.*field.member);
    }
    return root.toStyledString();
}
