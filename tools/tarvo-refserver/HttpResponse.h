#pragma once

#include <string>
#include <utility>
#include <vector>

// One HTTP answer; the connection closes after it.
struct stHttpResponse {
    int nStatus = 200;
    std::string strContentType = "text/plain";
    std::string strBody;
    std::vector<std::pair<std::string, std::string>> headers; // extra header lines

    static stHttpResponse Text(int status, const std::string& body);
    static stHttpResponse Json(const std::string& body);

    // Status line, headers (with Content-Length and "Connection: close") and body.
    std::string Serialize() const;
    // The head alone, announcing `announcedLength` body bytes.
    std::string Head(std::size_t announcedLength) const;
};
