/*
 * Turns cloud metadata text into descriptors, or picks a single string out of a metadata answer.
 * Each entry point first goes through ParseJsonDocument, which applies the size and depth limits,
 * and then checks the node types before reading members. Those checks matter because jsoncpp
 * reports access to the wrong kind of node by throwing.
 */
#include "cloudmeta/CloudMetaJson.h"

#include <cstdio>
#include <memory>

#include <json/json.h>

#include "common/BoundedJsonValue.h"
#include "olm/StringUtil.h"

namespace {

const char* const kDescriptorKeys[] = {
    "cloud_type", "match_type", "match_value",       "url",       "method",
    "headers",    "body",       "res_id_fetch_type", "json_xpath"};

std::string StringMember(const Json::Value& object, const char* key) {
    // The const lookup yields a null value for an absent key, so absent and non-string members
    // both end up as "".
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}

// Only the presence of the nine keys is required, not their types: a descriptor with "body": 5
// passes and gets an empty body from ToDescriptor.
bool IsDescriptorObject(const Json::Value& element) {
    if (!element.isObject()) {
        return false;
    }
    for (const char* key : kDescriptorKeys) {
        if (!element.isMember(key)) {
            return false;
        }
    }
    return true;
}

CloudMetaData ToDescriptor(const Json::Value& element) {
    CloudMetaData d;
    d.cloud_type = StringMember(element, "cloud_type");
    d.match_type = StringMember(element, "match_type");
    d.match_value = StringMember(element, "match_value");
    d.url = StringMember(element, "url");
    d.method = StringMember(element, "method");
    d.body = StringMember(element, "body");
    d.res_id_fetch_type = StringMember(element, "res_id_fetch_type");
    d.json_xpath = StringMember(element, "json_xpath");
    const Json::Value& headers = element["headers"];
    if (headers.isArray()) {
        for (const Json::Value& header : headers) {
            // A non-string header keeps its place as an empty line instead of invalidating the
            // descriptor.
            d.headers.push_back(header.isString() ? header.asString() : std::string());
        }
    }
    return d;
}

} // namespace

bool ParseJsonDocument(const std::string& text, Json::Value& root) {
    return ParseBoundedJsonValue(text, kMaxMetaJsonBytes, kMaxMetaJsonDepth, root);
}

// With {"compute":{"vmId":"abc"}} the path "compute/vmId" steps into "compute", then to "vmId",
// and yields "abc". Were vmId a number, the result would be false, as nothing is converted to
// text.
bool get_xpath_json(const std::string& json, const std::string& xpath, std::string& out) {
    out.clear();
    if (json.empty() || xpath.empty()) {
        return false;
    }
    Json::Value root;
    if (!ParseJsonDocument(json, root)) {
        return false;
    }
    try {
        const std::vector<std::string> parts = olm::CStringUtil::stringSplit(xpath, "/", false);
        if (parts.empty() || root.isNull()) {
            return false;
        }
        // The walk moves a pointer through the tree without copying, so `root` has to stay alive
        // and unchanged until the string is taken.
        const Json::Value* current = &root;
        for (const std::string& part : parts) {
            if (!current->isObject() || !current->isMember(part)) {
                return false;
            }
            current = &(*current)[part];
            if (current->isNull()) {
                return false;
            }
        }
        if (!current->isString()) {
            return false;
        }
        out = current->asString();
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

std::string GetInstanceIdFromHuaWeiMetaData(const std::string& json) {
    Json::Value root;
    if (!ParseJsonDocument(json, root) || !root.isObject()) {
        return std::string();
    }
    try {
        return StringMember(root, "uuid");
    } catch (...) {
        return std::string();
    }
}

enCloudMetaParseError ParseCloudMetaDataList(const std::string& text,
                                             std::vector<CloudMetaData>& list,
                                             std::size_t& skipped) {
    skipped = 0;
    Json::Value root;
    if (!ParseJsonDocument(text, root)) {
        return enCloudMetaParseError::kNotJson;
    }
    try {
        // isObject has to come first, since isMember may not be called on an array or a scalar.
        if (!root.isObject() || !root.isMember("linux")) {
            return enCloudMetaParseError::kNoPlatformTag;
        }
        const Json::Value& platform = root["linux"];
        if (!platform.isArray()) {
            return enCloudMetaParseError::kNotArray;
        }
        // Descriptors are gathered in a local vector and swapped in at the end, so an exception
        // halfway through can't leave the caller's list partly filled.
        std::vector<CloudMetaData> parsed;
        for (const Json::Value& element : platform) {
            if (IsDescriptorObject(element)) {
                parsed.push_back(ToDescriptor(element));
            } else {
                ++skipped;
            }
        }
        list.swap(parsed);
        return enCloudMetaParseError::kNone;
    } catch (...) {
        return enCloudMetaParseError::kNotJson;
    }
}
