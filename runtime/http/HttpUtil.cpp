#include "olm/HttpUtil.h"

#include "http/CurlLibrary.h"
#include "http/HttpTransfer.h"

namespace olm {

namespace {

const int kDefaultConnectTimeout = 10000;
const int kDefaultTimeout = 30000;

// A limit that is not positive would let a request hang for ever; it takes the
// record's default instead.
long LimitOrDefaultMs(int limit, int fallback) {
    return HttpTimeLimitMs(limit > 0 ? limit : fallback);
}

} // namespace

bool HttpLibraryLoads() {
    return http::CCurlLibrary::Default().Get() != nullptr;
}

long HttpTimeLimitMs(int limit) {
    if (limit <= 0) {
        return 0;
    }
    // Small values count as seconds, the others as milliseconds: 999 gives 999000 ms, but 1000
    // gives 1000 ms.
    return limit < 1000 ? static_cast<long>(limit) * 1000 : static_cast<long>(limit);
}

HttpUtilInfo::HttpUtilInfo() {
    Init();
}

HttpUtilInfo::HttpUtilInfo(const std::string& url, int timeout, const std::string& a,
                           const std::string& b) {
    // Must run before the assignments, since it would overwrite them with defaults.
    Init();
    strUrl = url;
    nTimeout = timeout;
    strReserved1 = a;
    strReserved2 = b;
}

void HttpUtilInfo::Init() {
    nConnectTimeout = kDefaultConnectTimeout;
    nTimeout = kDefaultTimeout;
    nReserved1 = -1;
    nReserved2 = -1;
    nFlags = 0;
    strUrl.clear();
    strReserved1.clear();
    strReserved2.clear();
    strBody.clear();
    strReserved3.clear();
    vecHeaders.clear();
    strResponse.clear();
    nHttpCode = -1;
    nCurlCode = -1;
    nReserved4 = -1;
}

bool CHttpUtil::Get(HttpUtilInfo& info) {
    return Perform(info, "GET");
}

bool CHttpUtil::Post(HttpUtilInfo& info) {
    return Perform(info, "POST");
}

bool CHttpUtil::Put(HttpUtilInfo& info) {
    return Perform(info, "PUT");
}

bool CHttpUtil::Perform(HttpUtilInfo& info, const char* method) {
    // Outputs are reset before the request is built, so a reused record does not show its previous
    // answer after a failure.
    info.strResponse.clear();
    info.nHttpCode = -1;
    info.nCurlCode = -1;
    try {
        http::HttpTransferRequest request;
        request.method = method;
        request.url = info.strUrl;
        request.headers = info.vecHeaders;
        if (request.method != "GET") {
            request.body = info.strBody;
        }
        request.connectTimeoutMs = LimitOrDefaultMs(info.nConnectTimeout, kDefaultConnectTimeout);
        request.totalTimeoutMs = LimitOrDefaultMs(info.nTimeout, kDefaultTimeout);
        request.caFile = m_caFile;
        http::HttpTransferResult result = http::PerformHttpTransfer(request);
        info.strResponse = std::move(result.body);
        // Becomes 0 when no response arrived; -1 remains only when an exception cut the call
        // short.
        info.nHttpCode = static_cast<int>(result.httpCode);
        info.nCurlCode = result.curlCode;
        return result.ok;
    } catch (...) {
        return false;
    }
}

} // namespace olm
