#pragma once

#include "http/CurlFunctions.h"

namespace olm::http {

// Owns one curl easy handle for one request; cleaned up on destruction.
class CCurlEasyHandle {
  public:
    explicit CCurlEasyHandle(const CurlFunctions& curl) : m_curl(curl), m_handle(curl.easyInit()) {}
    ~CCurlEasyHandle() {
        if (m_handle != nullptr) {
            m_curl.easyCleanup(m_handle);
        }
    }
    CCurlEasyHandle(const CCurlEasyHandle&) = delete;
    CCurlEasyHandle& operator=(const CCurlEasyHandle&) = delete;

    CURL* get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

  private:
    const CurlFunctions& m_curl;
    CURL* m_handle;
};

} // namespace olm::http
