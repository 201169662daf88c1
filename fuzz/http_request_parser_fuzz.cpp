// The reference server's HTTP request parser fed arbitrary bytes in arbitrary
// fragments: the first input byte picks the fragment size (1..256), the rest is
// what a client sends. Beside the sanitizers the target checks what the parser
// promises whatever the bytes are: nothing it keeps exceeds its bounds, a
// finished request's body is exactly its Content-Length, and once it has
// decided (done or refused) more bytes change nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HttpRequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t fragment = static_cast<std::size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    CHttpRequestParser parser;
    CHttpRequestParser::Result result = CHttpRequestParser::Result::NeedMore;
    std::size_t offset = 0;
    while (offset < length && result == CHttpRequestParser::Result::NeedMore) {
        const std::size_t n = std::min(fragment, length - offset);
        result = parser.Feed(bytes + offset, n);
        offset += n;
    }
    const stHttpRequest& request = parser.Request();
    if (request.headers.size() > CHttpRequestParser::kMaxHeaders ||
        request.strBody.size() > CHttpRequestParser::kMaxBody ||
        request.strTarget.size() > CHttpRequestParser::kMaxRequestLine) {
        std::abort();
    }
    if (result == CHttpRequestParser::Result::Done) {
        const std::string declared = request.Header("content-length");
        const std::size_t expected = declared.empty() ? 0 : std::stoul(declared);
        if (request.strBody.size() != expected || request.strPath.empty() ||
            request.strPath[0] != '/') {
            std::abort();
        }
    }
    if (result == CHttpRequestParser::Result::Error &&
        (parser.ErrorStatus() < 400 || parser.ErrorStatus() > 599)) {
        std::abort();
    }
    if (result != CHttpRequestParser::Result::NeedMore &&
        parser.Feed("GET / HTTP/1.1\r\n\r\n", 18) != result) {
        std::abort();
    }
    return 0;
}
