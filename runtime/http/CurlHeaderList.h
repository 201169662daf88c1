#pragma once

#include <string>

#include "http/CurlFunctions.h"

namespace olm::http {

// Owns a curl_slist of header lines; freed on destruction. The list must outlive
// the transfer that uses it.
class CCurlHeaderList {
  public:
    explicit CCurlHeaderList(const CurlFunctions& curl) : m_curl(curl) {}
    ~CCurlHeaderList() { m_curl.slistFreeAll(m_list); }
    CCurlHeaderList(const CCurlHeaderList&) = delete;
    CCurlHeaderList& operator=(const CCurlHeaderList&) = delete;

    // Appends one complete header line; false when curl could not allocate.
    bool Append(const std::string& line) {
        curl_slist* grown = m_curl.slistAppend(m_list, line.c_str());
        if (grown == nullptr) {
            return false;
        }
        m_list = grown;
        return true;
    }

    curl_slist* get() const { return m_list; }

  private:
    const CurlFunctions& m_curl;
    curl_slist* m_list = nullptr;
};

} // namespace olm::http
