/*
 * Builds one HTTP request from chunks of bytes as they arrive. Feed collects the head until its
 * blank line, lets ParseHead check and split it, then counts body bytes up to the announced
 * length. Once the result is Done or Error it no longer changes, and further input is ignored.
 * Failures go through Fail, which records the status and reason for the answer.
 */
#include "HttpRequestParser.h"

#include <algorithm>
#include <cctype>

namespace {

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string TrimmedSpaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// A space is not in the set, so "Host : x" and a continuation line starting with a blank are both
// refused as header names.
bool IsToken(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    });
}

// Lines are split only at CR LF, so this also catches a lone CR or LF inside one. Tabs and bytes
// from 0x80 up pass.
bool HasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

} // namespace

CHttpRequestParser::Result CHttpRequestParser::Fail(int status, const std::string& reason) {
    m_nErrorStatus = status;
    m_strError = reason;
    m_result = Result::Error;
    m_strBuffer.clear();
    return m_result;
}

CHttpRequestParser::Result CHttpRequestParser::Feed(const char* data, std::size_t size) {
    if (m_result != Result::NeedMore) {
        return m_result;
    }
    if (!m_bHeadDone) {
        m_strBuffer.append(data, size);
        const std::size_t end = m_strBuffer.find("\r\n\r\n");
        const std::size_t lineEnd = m_strBuffer.find("\r\n");
        // Without a line end yet, the whole buffer counts as the request line, so an endless one
        // is refused before it is complete.
        if ((lineEnd == std::string::npos ? m_strBuffer.size() : lineEnd) > kMaxRequestLine) {
            return Fail(414, "request line too long");
        }
        if (end == std::string::npos) {
            return m_strBuffer.size() > kMaxHeaderBytes ? Fail(431, "header section too large")
                                                        : Result::NeedMore;
        }
        // The size test above covers only an unfinished head; a head that arrives complete is
        // measured here, blank line included.
        if (end + 4 > kMaxHeaderBytes) {
            return Fail(431, "header section too large");
        }
        // Keeps the last line's CR LF, so ParseHead finds an end for each line. For "GET /
        // HTTP/1.0" with no headers, end is 14 and the head is 16 bytes long.
        const std::string head = m_strBuffer.substr(0, end + 2);
        // Body bytes that came in the same chunk as the head, saved before the buffer is cleared.
        std::string rest = m_strBuffer.substr(end + 4);
        m_strBuffer.clear();
        if (ParseHead(head) == Result::Error) {
            return m_result;
        }
        m_bHeadDone = true;
        m_request.strBody.reserve(m_nBodyLength);
        // Bytes past the announced length are dropped, so a second request sent in the same chunk
        // is not kept.
        m_request.strBody.append(rest, 0, std::min(rest.size(), m_nBodyLength));
    } else {
        // The subtraction cannot wrap: a full body would have set Done, and the check at the top
        // would have returned.
        m_request.strBody.append(data, std::min(size, m_nBodyLength - m_request.strBody.size()));
    }
    // Also reached right after the head, so a request with a body length of 0 is done in that same
    // call.
    if (m_request.strBody.size() >= m_nBodyLength) {
        m_result = Result::Done;
    }
    return m_result;
}

CHttpRequestParser::Result CHttpRequestParser::ParseHead(const std::string& head) {
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    pos += 2;
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    // The method ends at the first space and the version starts after the last one; a single space
    // would leave no target between them.
    if (firstSpace == std::string::npos || lastSpace == firstSpace || HasControl(line)) {
        return Fail(400, "malformed request line");
    }
    m_request.strMethod = line.substr(0, firstSpace);
    m_request.strTarget = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    m_request.strVersion = line.substr(lastSpace + 1);
    // "GET /a b HTTP/1.1" gets this far with the target "/a b" and fails on the inner space. Full
    // URLs and "*" fail because they do not start with a slash.
    if (!IsToken(m_request.strMethod) || m_request.strTarget.empty() ||
        m_request.strTarget[0] != '/' || m_request.strTarget.find(' ') != std::string::npos ||
        (m_request.strVersion != "HTTP/1.1" && m_request.strVersion != "HTTP/1.0")) {
        return Fail(400, "malformed request line");
    }
    // "/a?x=1" gives "/a"; without a '?' find returns npos and the whole target is taken.
    m_request.strPath = m_request.strTarget.substr(0, m_request.strTarget.find('?'));

    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string field = head.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = field.find(':');
        if (colon == std::string::npos || !IsToken(field.substr(0, colon)) || HasControl(field)) {
            return Fail(400, "malformed header line");
        }
        // Tested before adding, so exactly kMaxHeaders headers pass and one more fails.
        if (m_request.headers.size() >= kMaxHeaders) {
            return Fail(431, "too many headers");
        }
        m_request.headers.emplace_back(Lower(field.substr(0, colon)),
                                       TrimmedSpaces(field.substr(colon + 1)));
    }
    // The end of a body is found only by counting bytes, so one with its own framing, such as
    // chunked, could not be delimited.
    if (m_request.HasHeader("transfer-encoding")) {
        return Fail(501, "only bodies with a Content-Length are taken");
    }
    const std::string length = m_request.Header("content-length");
    if (!length.empty()) {
        // Nine digits fit an unsigned long of 32 bits, so stoul cannot throw. The digit test also
        // refuses signs, as in "+5" or "-1", which stoul would accept.
        if (length.size() > 9 || !std::all_of(length.begin(), length.end(), [](unsigned char c) {
                return std::isdigit(c) != 0;
            })) {
            return Fail(400, "bad Content-Length");
        }
        m_nBodyLength = static_cast<std::size_t>(std::stoul(length));
        // Refused before Feed reserves memory for the body.
        if (m_nBodyLength > kMaxBody) {
            return Fail(413, "body larger than " + std::to_string(kMaxBody) + " bytes");
        }
    }
    return Result::NeedMore;
}
