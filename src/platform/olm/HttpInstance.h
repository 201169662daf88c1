#pragma once

#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

// The shared HTTP client for the agent's own servers. It owns the server
// certificate and the choice of scheme. Time limits below 1000 are seconds, from
// 1000 up milliseconds; a request succeeds when the transfer completed with a
// 2xx status; https verifies the peer, never switched off.
class OLM_API IHttpInstance {
  public:
    virtual ~IHttpInstance() = default;
    // The server domain list changed.
    virtual void NotifyDomainChanged() = 0;
    // The domain through which the last download over the default domains succeeded.
    virtual std::string GetSuccessDomain() = 0;
    // A description of the URL, for logs only.
    virtual std::string GetUrlInfo(const std::string& url) = 0;
    // The certificate file the client verifies https peers against.
    virtual std::string GetCertFilePath() = 0;
    virtual bool HttpGet(const std::string& url, std::string& body, int timeLimit, int flag) = 0;
    // With b = 1 the URL's host is replaced by each default HTTP domain in turn
    // (CGlobalDomainConfig), then the URL as given is tried; with b = 0 only the URL.
    virtual bool DownLoadBuffer(const std::string& url, std::string& body, int timeLimit, int a,
                                int b, int c) = 0;
    virtual bool PostData(const std::string& url, const std::string& body, std::string& response,
                          int timeLimit, int a, int b) = 0;
};

OLM_API IHttpInstance* GetHttpInstance();
// nullptr restores the built-in client. The caller keeps ownership.
OLM_API void SetHttpInstanceForTest(IHttpInstance* instance);

// Hook the built-in client uses to learn the default HTTP domains; the host
// services install it (the runtime does not depend on the host library).
using HttpDomainProvider = void (*)(std::vector<std::string>& domains);
OLM_API void SetHttpDomainProvider(HttpDomainProvider provider);
// Where the built-in client keeps the server certificate.
OLM_API void SetHttpCertFilePath(const std::string& path);
// While true, every HTTP transfer of both clients ends at once (a running one
// within about a second), so a stopping process never waits out a time limit.
OLM_API void SetHttpTransfersAborted(bool aborted);

} // namespace olm
