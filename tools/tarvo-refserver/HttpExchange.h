#pragma once

#include <cstdint>
#include <string>

#include "HttpRequest.h"

// One request and what became of it: one line of DIR/http.jsonl.
struct stHttpExchange {
    int64_t nTimeMs = 0; // wall clock, when the request was complete
    std::string strPeer;
    std::string strScheme; // "http" or "https"
    stHttpRequest request;
    int nStatus = 0;
    std::string strFault; // the fault played, "" when none
    bool bHasDocument = false;
    std::string strDocument; // the decrypted uuid request document
    std::string strError;    // what was wrong with the request, "" when nothing

    std::string ToJson() const;
};
