#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <json/json.h>

#include "common/JsonDepth.h"

// Parses text a peer or a file handed in into a jsoncpp value: nothing above
// maxBytes or nested deeper than maxDepth reaches the (recursive) parser, and no
// exception leaves. False, with `root` null, when the text is not such JSON.
inline bool ParseBoundedJsonValue(const std::string& text, std::size_t maxBytes, int maxDepth,
                                  Json::Value& root) {
    root = Json::Value();
    if (text.size() > maxBytes || JsonNestsDeeperThan(text, maxDepth)) {
        return false;
    }
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = maxDepth + 8;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            return true;
        }
    } catch (...) {
    }
    root = Json::Value();
    return false;
}
