/*
 * Builds HTTP answers and turns them into the bytes that go to the client. The factories fill in
 * status, type and body; Serialize then puts a head in front that announces the real body size,
 * while Head lets a caller announce another one.
 */
#include "HttpResponse.h"

namespace {

// A status outside this list still gets a phrase, so 418 gives "HTTP/1.1 418 Status".
const char* Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

stHttpResponse stHttpResponse::Text(int status, const std::string& body) {
    stHttpResponse response;
    response.nStatus = status;
    response.strBody = body;
    return response;
}

stHttpResponse stHttpResponse::Json(const std::string& body) {
    stHttpResponse response;
    response.strContentType = "application/json";
    response.strBody = body;
    return response;
}

// The length comes from the caller and not from strBody, so a truncated answer can announce 100
// bytes while only 50 follow. The extra headers must stay before the last line, whose empty line
// ends the head.
std::string stHttpResponse::Head(std::size_t announcedLength) const {
    std::string head = "HTTP/1.1 " + std::to_string(nStatus) + " " + Reason(nStatus) + "\r\n";
    head += "Content-Type: " + strContentType + "\r\n";
    head += "Content-Length: " + std::to_string(announcedLength) + "\r\n";
    for (const auto& header : headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    return head + "Connection: close\r\n\r\n";
}

std::string stHttpResponse::Serialize() const {
    return Head(strBody.size()) + strBody;
}
