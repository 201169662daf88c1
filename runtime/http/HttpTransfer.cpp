#include "http/HttpTransfer.h"

#include <curl/curl.h>

#include "http/CurlEasyHandle.h"
#include "http/CurlGlobal.h"
#include "http/CurlHeaderList.h"
#include "http/UrlParts.h"
#include "olm/LogMessage.h"

namespace olm::http {

namespace {

const char kLogSource[] = "HttpUtil";

size_t AppendBounded(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    const size_t bytes = size * count;
    if (body->size() + bytes > kMaxResponseBytes) {
        return 0; // makes curl stop with CURLE_WRITE_ERROR
    }
    try {
        body->append(data, bytes);
    } catch (...) {
        return 0; // no exception may unwind through curl
    }
    return bytes;
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// A header line must not smuggle further lines into the request.
bool BuildHeaderList(const std::vector<std::string>& lines, CCurlHeaderList& list) {
    for (const std::string& line : lines) {
        if (HasLineBreak(line) || !list.Append(line)) {
            return false;
        }
    }
    // Bodies go out at once; no "Expect: 100-continue" round trip.
    return list.Append("Expect:");
}

bool SetMethod(CURL* curl, const HttpTransferRequest& request) {
    if (request.method == "GET") {
        return curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (request.method != "POST" && request.method != "PUT") {
        return false;
    }
    bool ok = curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
    if (request.method == "PUT") {
        ok = ok && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT") == CURLE_OK;
    }
    return ok;
}

bool SetTransport(CURL* curl, const HttpTransferRequest& request) {
    bool ok = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (ok && !request.caFile.empty()) {
        ok = curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str()) == CURLE_OK;
    }
    return ok;
}

void LogFailure(const HttpTransferRequest& request, const HttpTransferResult& result) {
    // The URL is reduced to scheme, host and port: paths and bodies may carry identity data.
    const std::string where = UrlParts::Parse(request.url).Describe();
    const char* reason = result.curlCode >= 0
                             ? curl_easy_strerror(static_cast<CURLcode>(result.curlCode))
                             : "request not started";
    OLM_LOG(3, kLogSource, "http %s %s failed, curl code %d (%s), http code %ld",
            request.method.c_str(), where.c_str(), result.curlCode, reason, result.httpCode);
}

} // namespace

HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& request) {
    HttpTransferResult result;
    EnsureCurlGlobalInit();
    CCurlEasyHandle handle;
    CCurlHeaderList headers;
    CURL* curl = handle.get();
    const bool ready = handle && BuildHeaderList(request.headers, headers) &&
                       curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                       curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                       curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBounded) == CURLE_OK &&
                       curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body) == CURLE_OK &&
                       SetMethod(curl, request) && SetTransport(curl, request);
    if (!ready) {
        LogFailure(request, result);
        return result;
    }
    const CURLcode code = curl_easy_perform(curl);
    result.curlCode = static_cast<int>(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpCode);
    result.ok = code == CURLE_OK && result.httpCode >= 200 && result.httpCode < 300;
    if (!result.ok) {
        LogFailure(request, result);
    }
    return result;
}

} // namespace olm::http
