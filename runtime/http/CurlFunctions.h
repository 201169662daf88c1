#pragma once

#include <curl/curl.h>

namespace olm::http {

// The libcurl functions the runtime calls, resolved from the shared library at run
// time (see CCurlLibrary). The typed setters stand in for curl_easy_setopt's
// compile-time type checks, which a call through a pointer does not get.
struct CurlFunctions {
    CURLcode (*globalInit)(long flags) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL* handle) = nullptr;
    CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*easyPerform)(CURL* handle) = nullptr;
    CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode code) = nullptr;
    curl_slist* (*slistAppend)(curl_slist* list, const char* line) = nullptr;
    void (*slistFreeAll)(curl_slist* list) = nullptr;

    bool SetLong(CURL* handle, CURLoption option, long value) const {
        return easySetopt(handle, option, value) == CURLE_OK;
    }
    bool SetSize(CURL* handle, CURLoption option, curl_off_t value) const {
        return easySetopt(handle, option, value) == CURLE_OK;
    }
    bool SetText(CURL* handle, CURLoption option, const char* value) const {
        return easySetopt(handle, option, value) == CURLE_OK;
    }
    bool SetPointer(CURL* handle, CURLoption option, void* value) const {
        return easySetopt(handle, option, value) == CURLE_OK;
    }
    bool SetHeaders(CURL* handle, curl_slist* headers) const {
        return easySetopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    }
    bool SetWriteFunction(CURL* handle, curl_write_callback callback) const {
        return easySetopt(handle, CURLOPT_WRITEFUNCTION, callback) == CURLE_OK;
    }
    bool SetXferInfoFunction(CURL* handle, curl_xferinfo_callback callback) const {
        return easySetopt(handle, CURLOPT_XFERINFOFUNCTION, callback) == CURLE_OK;
    }
    long ResponseCode(CURL* handle) const {
        long code = 0;
        return easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK ? code : 0;
    }
};

} // namespace olm::http
