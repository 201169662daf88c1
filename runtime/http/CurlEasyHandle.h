#pragma once

#include <curl/curl.h>

namespace olm::http {

// Owns one curl easy handle for one request; cleaned up on destruction.
class CCurlEasyHandle {
  public:
    CCurlEasyHandle() : m_handle(curl_easy_init()) {}
    ~CCurlEasyHandle() {
        if (m_handle != nullptr) {
            curl_easy_cleanup(m_handle);
        }
    }
    CCurlEasyHandle(const CCurlEasyHandle&) = delete;
    CCurlEasyHandle& operator=(const CCurlEasyHandle&) = delete;

    CURL* get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

  private:
    CURL* m_handle;
};

} // namespace olm::http
