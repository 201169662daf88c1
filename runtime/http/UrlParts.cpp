/*
 * Splits a URL into its pieces by text position alone and joins them again for display or for a
 * request to another domain. Parse does the splitting; Describe and WithAuthority only read its
 * result. Host and port are neither decoded nor validated, so a caller that needs a numeric port
 * must check it. IsPlainDomain is the test to make before a domain goes into WithAuthority.
 */
#include "http/UrlParts.h"

#include <algorithm>
#include <cctype>

namespace olm::http {

namespace {

const char kSchemeSeparator[] = "://";

bool IsSchemeText(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

std::string ToLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void SplitHostPort(const std::string& authority, std::string& host, std::string& port) {
    if (!authority.empty() && authority[0] == '[') {
        // The address itself contains colons, so the brackets decide: "[::1]:8080" gives host
        // "::1" and port "8080".
        const std::size_t close = authority.find(']');
        if (close != std::string::npos) {
            host = authority.substr(1, close - 1);
            if (close + 1 < authority.size() && authority[close + 1] == ':') {
                port = authority.substr(close + 2);
            }
            return;
        }
    }
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        host = authority;
        return;
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
}

} // namespace

UrlParts UrlParts::Parse(const std::string& url) {
    UrlParts parts;
    std::size_t start = 0;
    const std::size_t separator = url.find(kSchemeSeparator);
    if (separator != std::string::npos && IsSchemeText(url.substr(0, separator))) {
        parts.scheme = ToLower(url.substr(0, separator));
        // sizeof counts the terminating zero, so this skips the three characters of "://".
        start = separator + sizeof(kSchemeSeparator) - 1;
    } else {
        parts.scheme = "http";
    }
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = url.size();
    }
    std::string authority = url.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    parts.authority = authority;
    parts.rest = url.substr(end);
    SplitHostPort(parts.authority, parts.host, parts.port);
    return parts;
}

std::string UrlParts::Describe() const {
    std::string shownPort = port;
    if (shownPort.empty()) {
        shownPort = scheme == "https" ? "443" : "80";
    }
    // Parse removed the brackets; without them the address would run into the port.
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string shownHost = ipv6 ? "[" + host + "]" : host;
    return scheme + kSchemeSeparator + shownHost + ":" + shownPort;
}

std::string UrlParts::WithAuthority(const std::string& domain) const {
    return scheme + kSchemeSeparator + domain + rest;
}

bool IsPlainDomain(const std::string& domain) {
    if (domain.empty()) {
        return false;
    }
    return std::none_of(domain.begin(), domain.end(), [](unsigned char c) {
        // A colon is allowed because a port may follow the name, and bytes from 0x80 up pass as
        // well.
        return c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
    });
}

} // namespace olm::http
