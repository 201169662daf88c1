#pragma once

#include <string>

namespace olm::http {

// The pieces of a URL the HTTP clients need: "scheme://[userinfo@]authority rest".
// Parsing does no I/O and never fails; a URL without "://" is taken as http, the
// way libcurl reads it.
struct UrlParts {
    std::string scheme;    // lower case, "http" when the URL names none
    std::string authority; // host[:port] as written, without userinfo
    std::string host;      // without brackets for IPv6 literals
    std::string port;      // as written; empty when the URL names none
    std::string rest;      // path, query and fragment, from the first '/', '?' or '#'

    static UrlParts Parse(const std::string& url);

    // "scheme://host:port", with the scheme's default port when none is written.
    std::string Describe() const;
    // The same URL with the authority replaced by `domain` (host[:port]).
    std::string WithAuthority(const std::string& domain) const;
};

// True when `domain` is usable as host[:port] in a URL: non-empty and free of
// characters that would end the authority or add userinfo to it.
bool IsPlainDomain(const std::string& domain);

} // namespace olm::http
