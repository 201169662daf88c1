#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "CurlFunctions.h"

namespace olm::http {

// One HTTP request as the runtime's clients issue it.
struct HttpTransferRequest {
    std::string method = "GET"; // GET, POST or PUT
    std::string url;
    std::vector<std::string> headers; // complete header lines, sent in order
    std::string body;                 // sent for POST and PUT
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
    std::string caFile; // empty: the system trust store
};

// What came back. ok only when the transfer completed with a 2xx status.
struct HttpTransferResult {
    bool ok = false;
    long httpCode = 0; // 0 when no response arrived
    int curlCode = -1; // CURLcode of the transfer
    std::string body;  // kept also for non-2xx answers
};

// Bodies above this size fail the transfer instead of growing without bound.
constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

// Runs the request on an easy handle of its own; safe to call from any thread.
// Only http and https are spoken, redirects are not followed and https always
// verifies the peer and its host name.
// Uses the process's libcurl (CCurlLibrary::Default); when it cannot be loaded the
// request fails without starting (curlCode -1).
HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& request);
// The same with the given functions; nullptr stands for a library that is missing.
HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& request,
                                       const CurlFunctions* functions);

// While set, every transfer (running or about to start) ends at once with
// CURLE_ABORTED_BY_CALLBACK; the owner's teardown sets it and clears it again.
void AbortHttpTransfers(bool abort);

} // namespace olm::http
