#pragma once

#include <cstdint>
#include <string>

struct ssl_ctx_st; // OpenSSL's SSL_CTX

class CServerKey;
class CReceivedRecorder;
class CEventLog;
class CJsonLineLog;

// What every agent connection shares; owned by the server.
struct stServerContext {
    bool bNewMode = false;
    std::string strDefaultKey;
    int64_t nKeepAliveMs = 30000;
    int64_t nLoginDelayMs = 0;
    const CServerKey* pKey = nullptr;
    CReceivedRecorder* pRecorder = nullptr;
    CEventLog* pEvents = nullptr;
    CJsonLineLog* pKeyLog = nullptr; // with --record-keys only
    ssl_ctx_st* pTls = nullptr;      // with --tls only: agents connect over TLS
};
