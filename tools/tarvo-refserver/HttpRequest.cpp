/*
 * Looks up request headers by exact name; Header gives "" for a missing and an empty header alike,
 * HasHeader tells them apart.
 */
#include "HttpRequest.h"

std::string stHttpRequest::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (header.first == name) {
            return header.second;
        }
    }
    return std::string();
}

bool stHttpRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (header.first == name) {
            return true;
        }
    }
    return false;
}
