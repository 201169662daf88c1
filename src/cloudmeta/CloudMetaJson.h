#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cloudmeta/CloudMetaData.h"

namespace Json {
class Value;
}

// JSON of the cloud metadata side: the descriptor list, metadata answers and
// JSON instance ids. No I/O; nothing here throws, whatever the text.

// Texts above this size or nesting deeper than kMaxJsonDepth are not parsed.
constexpr std::size_t kMaxMetaJsonBytes = 1024 * 1024;
constexpr int kMaxMetaJsonDepth = 32;

// The one way this side parses JSON with jsoncpp: size and nesting bounded
// before parsing, every exception caught. False (root null) on any failure.
bool ParseJsonDocument(const std::string& text, Json::Value& root);

// The string at a "/"-separated member path. `out` is cleared first; false when
// a member is missing, a step is not an object or the value is not a string.
bool get_xpath_json(const std::string& json, const std::string& xpath, std::string& out);

// The "uuid" member of a JSON object text, or "".
std::string GetInstanceIdFromHuaWeiMetaData(const std::string& json);

// Why a descriptor text was refused as a whole.
enum class enCloudMetaParseError { kNone, kNotJson, kNoPlatformTag, kNotArray };

// Reads the "linux" descriptors of a descriptor text. On kNone `list` holds the
// valid descriptors in file order and `skipped` counts the invalid elements; on
// any other result `list` is untouched.
enCloudMetaParseError ParseCloudMetaDataList(const std::string& text,
                                             std::vector<CloudMetaData>& list,
                                             std::size_t& skipped);
