#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "olm/HttpInstance.h"
#include "olm/MutexUtil.h"

namespace olm::http {

// The built-in shared HTTP client. Every request runs on an easy handle of its
// own, so the client may be used from any number of threads at once.
//
// The extra integer arguments of the interface (HttpGet's flag, DownLoadBuffer's
// first and third, PostData's two) are accepted and ignored: scheme and
// certificate are chosen from the URL and the certificate file alone.
class CDefaultHttpInstance : public IHttpInstance {
  public:
    void SetDomainProvider(HttpDomainProvider provider) { m_provider.store(provider); }
    void SetCertFilePath(const std::string& path);

    // IHttpInstance
    void NotifyDomainChanged() override;
    std::string GetSuccessDomain() override;
    std::string GetUrlInfo(const std::string& url) override;
    std::string GetCertFilePath() override;
    bool HttpGet(const std::string& url, std::string& body, int timeLimit, int flag) override;
    bool DownLoadBuffer(const std::string& url, std::string& body, int timeLimit, int a,
                        int overDomains, int c) override;
    bool PostData(const std::string& url, const std::string& body, std::string& response,
                  int timeLimit, int a, int b) override;

  private:
    bool Request(const char* method, const std::string& url, const std::string& requestBody,
                 std::string& response, int timeLimit);
    // The URLs DownLoadBuffer tries with b = 1, each with the domain it reports.
    std::vector<std::pair<std::string, std::string>> CandidateUrls(const std::string& url);
    // The certificate file when it exists and is non-empty, else "" (system store).
    std::string UsableCaFile();
    void SetSuccessDomain(const std::string& domain);

    std::atomic<HttpDomainProvider> m_provider{nullptr};
    CMutexUtil m_mutex;
    std::string m_certFilePath GUARDED_BY(m_mutex);
    std::string m_successDomain GUARDED_BY(m_mutex);
};

} // namespace olm::http
