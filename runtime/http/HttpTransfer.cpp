#include "http/HttpTransfer.h"

#include <atomic>

#include "http/CurlEasyHandle.h"
#include "http/CurlHeaderList.h"
#include "http/CurlLibrary.h"
#include "http/UrlParts.h"
#include "olm/LogMessage.h"

namespace olm::http {

namespace {

const char kLogSource[] = "HttpUtil";

std::atomic<bool> s_bAborted{false};

// Called by curl during every transfer (also while connecting or waiting for an
// answer, at least once a second): a non-zero result ends the transfer at once.
int AbortWhenAsked(void* /*userdata*/, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return s_bAborted.load() ? 1 : 0;
}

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

bool SetMethod(const CurlFunctions& f, CURL* curl, const HttpTransferRequest& request) {
    if (request.method == "GET") {
        return f.SetLong(curl, CURLOPT_HTTPGET, 1L);
    }
    if (request.method != "POST" && request.method != "PUT") {
        return false;
    }
    bool ok = f.SetLong(curl, CURLOPT_POST, 1L);
    ok = ok &&
         f.SetSize(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    ok = ok && f.SetText(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method == "PUT") {
        ok = ok && f.SetText(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    }
    return ok;
}

bool SetTransport(const CurlFunctions& f, CURL* curl, const HttpTransferRequest& request) {
    bool ok = f.SetLong(curl, CURLOPT_NOSIGNAL, 1L);
    ok = ok && f.SetText(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    ok = ok && f.SetLong(curl, CURLOPT_FOLLOWLOCATION, 0L);
    ok = ok && f.SetLong(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    ok = ok && f.SetLong(curl, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    ok = ok && f.SetLong(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    ok = ok && f.SetLong(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    ok = ok && f.SetLong(curl, CURLOPT_NOPROGRESS, 0L) &&
         f.SetXferInfoFunction(curl, AbortWhenAsked);
    if (ok && !request.caFile.empty()) {
        ok = f.SetText(curl, CURLOPT_CAINFO, request.caFile.c_str());
    }
    return ok;
}

void LogFailure(const CurlFunctions& f, const HttpTransferRequest& request,
                const HttpTransferResult& result) {
    // The URL is reduced to scheme, host and port: paths and bodies may carry identity data.
    const std::string where = UrlParts::Parse(request.url).Describe();
    const char* reason = result.curlCode >= 0
                             ? f.easyStrerror(static_cast<CURLcode>(result.curlCode))
                             : "request not started";
    OLM_LOG(3, kLogSource, "http %s %s failed, curl code %d (%s), http code %ld",
            request.method.c_str(), where.c_str(), result.curlCode, reason, result.httpCode);
}

} // namespace

HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& request) {
    return PerformHttpTransfer(request, CCurlLibrary::Default().Get());
}

HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& request,
                                       const CurlFunctions* functions) {
    HttpTransferResult result;
    if (functions == nullptr) {
        return result; // the library is missing; that was logged when it was looked for
    }
    const CurlFunctions& f = *functions;
    CCurlEasyHandle handle(f);
    CCurlHeaderList headers(f);
    CURL* curl = handle.get();
    const bool ready = handle && BuildHeaderList(request.headers, headers) &&
                       f.SetText(curl, CURLOPT_URL, request.url.c_str()) &&
                       f.SetHeaders(curl, headers.get()) &&
                       f.SetWriteFunction(curl, AppendBounded) &&
                       f.SetPointer(curl, CURLOPT_WRITEDATA, &result.body) &&
                       SetMethod(f, curl, request) && SetTransport(f, curl, request);
    if (!ready) {
        LogFailure(f, request, result);
        return result;
    }
    if (s_bAborted.load()) {
        result.curlCode = static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
        LogFailure(f, request, result);
        return result;
    }
    const CURLcode code = f.easyPerform(curl);
    result.curlCode = static_cast<int>(code);
    result.httpCode = f.ResponseCode(curl);
    result.ok = code == CURLE_OK && result.httpCode >= 200 && result.httpCode < 300;
    if (!result.ok) {
        LogFailure(f, request, result);
    }
    return result;
}

void AbortHttpTransfers(bool abort) {
    s_bAborted.store(abort);
}

} // namespace olm::http
