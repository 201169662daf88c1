#include "http/HttpTransfer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/CurlEasyHandle.h"
#include "http/CurlHeaderList.h"
#include "http/CurlLibrary.h"
#include "http/UrlParts.h"
#include "olm/LogMessage.h"
#include "olm/PlainMutexUtil.h"
#include "olm/Resolver.h"
#include "olm/StringUtil.h"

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

// Only plain DNS names are resolved for curl: a host curl would read another way
// (escapes, international names) could miss the entry and be looked up by curl.
bool IsResolvableName(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// The URL's port as curl reads it, "" when it is not a port.
std::string PortOf(const UrlParts& url) {
    if (url.port.empty()) {
        return url.scheme == "https" ? "443" : "80";
    }
    if (url.port.size() > 5 || !std::all_of(url.port.begin(), url.port.end(),
                                            [](unsigned char c) { return std::isdigit(c); })) {
        return "";
    }
    const long port = std::stol(url.port);
    return port > 0 && port <= 65535 ? std::to_string(port) : "";
}

struct PendingLookup {
    CPlainMutexUtil mutex;
    std::condition_variable_any finished;
    bool done GUARDED_BY(mutex) = false;
    bool ok GUARDED_BY(mutex) = false;
    std::vector<std::string> addresses GUARDED_BY(mutex);
    std::string error GUARDED_BY(mutex);
};

enum class LookupOutcome { kResolved, kFailed, kAborted };

// A lookup has no time limit of its own: it runs on a thread of its own and the
// request waits for it at most its connect time limit, and no longer once
// transfers are aborted. A lookup left behind ends on its own.
LookupOutcome ResolveBounded(const std::string& host, long timeoutMs,
                             std::vector<std::string>& addresses, std::string& error) {
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, host] {
            std::vector<std::string> found;
            std::string why;
            const bool ok = Resolver().Resolve(host, found, why);
            CPlainMutexLockUtil lock(&pending->mutex);
            pending->done = true;
            pending->ok = ok;
            pending->addresses = std::move(found);
            pending->error = std::move(why);
            pending->finished.notify_all();
        }).detach();
    } catch (...) {
        error = "no thread for the lookup";
        return LookupOutcome::kFailed;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    CPlainMutexLockUtil lock(&pending->mutex);
    while (!pending->done) {
        if (s_bAborted.load()) {
            return LookupOutcome::kAborted;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "timed out";
            return LookupOutcome::kFailed;
        }
        pending->finished.wait_for(pending->mutex, std::chrono::milliseconds(100));
    }
    error = pending->error;
    // Only address texts go to curl: anything else in its entry would send it
    // to a lookup of its own.
    addresses.clear();
    for (const std::string& address : pending->addresses) {
        if (IsAddressLiteral(address)) {
            addresses.push_back(address);
        }
    }
    if (pending->ok && addresses.empty()) {
        error = "no address";
    }
    return pending->ok && !addresses.empty() ? LookupOutcome::kResolved : LookupOutcome::kFailed;
}

// Resolves the URL's host through the runtime's resolver and hands curl the
// answer ("host:port:address,..."), so curl makes no lookup of its own and keeps
// the name for SNI and certificate checks. Address literals need no entry.
// Otherwise the CURLcode the request ends with: a resolve failure when the name
// has no address, an abort when transfers were aborted meanwhile.
CURLcode ResolveForCurl(const HttpTransferRequest& request, CCurlHeaderList& entries) {
    const UrlParts url = UrlParts::Parse(request.url);
    if (IsAddressLiteral(url.host)) {
        return CURLE_OK;
    }
    const std::string port = PortOf(url);
    std::vector<std::string> addresses;
    std::string error = "not a host name";
    LookupOutcome outcome = LookupOutcome::kFailed;
    if (!port.empty() && IsResolvableName(url.host)) {
        outcome = ResolveBounded(url.host, request.connectTimeoutMs, addresses, error);
    }
    if (outcome == LookupOutcome::kAborted) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    if (outcome == LookupOutcome::kFailed) {
        OLM_LOG(3, kLogSource, "http %s cannot resolve %s (%s)", request.method.c_str(),
                CStringUtil::EscapeForLog(url.host, 256).c_str(),
                CStringUtil::EscapeForLog(error, 256).c_str());
        return CURLE_COULDNT_RESOLVE_HOST;
    }
    std::string entry = url.host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool ipv6 = addresses[i].find(':') != std::string::npos;
        entry += (i == 0 ? "" : ",") + (ipv6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    return entries.Append(entry) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

void LogFailure(const CurlFunctions& f, const HttpTransferRequest& request,
                const HttpTransferResult& result) {
    // The URL is reduced to scheme, host and port: paths and bodies may carry identity data.
    const std::string where = CStringUtil::EscapeForLog(UrlParts::Parse(request.url).Describe());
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
    CCurlHeaderList resolved(f);
    const CURLcode lookup = ResolveForCurl(request, resolved);
    if (lookup != CURLE_OK) {
        result.curlCode = static_cast<int>(lookup);
        if (lookup != CURLE_COULDNT_RESOLVE_HOST) {
            LogFailure(f, request, result); // a failed lookup was logged with its name
        }
        return result;
    }
    if (resolved.get() != nullptr && !f.SetPointer(curl, CURLOPT_RESOLVE, resolved.get())) {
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
