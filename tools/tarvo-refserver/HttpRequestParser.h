#pragma once

#include <cstddef>
#include <string>

#include "HttpRequest.h"

// Cuts one HTTP/1.x request out of the bytes a client sends. Fed bytes, asked
// for the request; does no I/O. Everything is bounded before it is kept: the
// request line, the header section, the number of headers and the body
// (Content-Length only; a chunked body is refused).
class CHttpRequestParser {
  public:
    enum class Result { NeedMore, Done, Error };

    static constexpr std::size_t kMaxRequestLine = 8 * 1024;
    static constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
    static constexpr std::size_t kMaxHeaders = 64;
    static constexpr std::size_t kMaxBody = 1024 * 1024;

    // Takes more bytes; Done once a whole request is there (later bytes are
    // ignored), Error with a status and a reason when the request is refused.
    Result Feed(const char* data, std::size_t size);

    const stHttpRequest& Request() const { return m_request; }
    int ErrorStatus() const { return m_nErrorStatus; }
    const std::string& ErrorReason() const { return m_strError; }

  private:
    Result ParseHead(const std::string& head);
    Result Fail(int status, const std::string& reason);

    std::string m_strBuffer;
    bool m_bHeadDone = false;
    std::size_t m_nBodyLength = 0;
    Result m_result = Result::NeedMore;
    stHttpRequest m_request;
    int m_nErrorStatus = 0;
    std::string m_strError;
};
