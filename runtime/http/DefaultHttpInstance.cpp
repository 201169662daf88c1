#include "http/DefaultHttpInstance.h"

#include <sys/stat.h>

#include <algorithm>

#include "http/HttpTransfer.h"
#include "http/UrlParts.h"
#include "olm/HttpUtil.h"
#include "olm/StringUtil.h"

namespace olm::http {

namespace {

// Used when a caller passes a limit that is not positive.
const int kDefaultTimeLimit = 30000;

bool IsNonEmptyFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_size > 0;
}

} // namespace

void CDefaultHttpInstance::SetCertFilePath(const std::string& path) {
    CMutexLockUtil lock(&m_mutex);
    m_certFilePath = path;
}

void CDefaultHttpInstance::NotifyDomainChanged() {
    // A download already running may still store its domain after this reset.
    SetSuccessDomain("");
}

std::string CDefaultHttpInstance::GetSuccessDomain() {
    CMutexLockUtil lock(&m_mutex);
    return m_successDomain;
}

std::string CDefaultHttpInstance::GetUrlInfo(const std::string& url) {
    try {
        // For log lines only: the domain in it may come from a server answer.
        return CStringUtil::EscapeForLog(UrlParts::Parse(url).Describe());
    } catch (...) {
        return std::string();
    }
}

std::string CDefaultHttpInstance::GetCertFilePath() {
    CMutexLockUtil lock(&m_mutex);
    return m_certFilePath;
}

bool CDefaultHttpInstance::HttpGet(const std::string& url, std::string& body, int timeLimit,
                                   int /*flag*/) {
    return Request("GET", url, std::string(), body, timeLimit);
}

bool CDefaultHttpInstance::DownLoadBuffer(const std::string& url, std::string& body, int timeLimit,
                                          int /*a*/, int overDomains, int /*c*/) {
    // Any value other than 1 makes a single request to the URL as given and leaves the success
    // domain alone.
    if (overDomains != 1) {
        return Request("GET", url, std::string(), body, timeLimit);
    }
    try {
        // Tries run one after another, each with the full time limit, so three candidates at 5000
        // ms may take 15 seconds. A non-2xx answer also moves on to the next one.
        for (const auto& [candidate, domain] : CandidateUrls(url)) {
            if (Request("GET", candidate, std::string(), body, timeLimit)) {
                SetSuccessDomain(domain);
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

bool CDefaultHttpInstance::PostData(const std::string& url, const std::string& body,
                                    std::string& response, int timeLimit, int /*a*/, int /*b*/) {
    return Request("POST", url, body, response, timeLimit);
}

bool CDefaultHttpInstance::Request(const char* method, const std::string& url,
                                   const std::string& requestBody, std::string& response,
                                   int timeLimit) {
    try {
        // Cleared first so that a failed call leaves no earlier answer behind; response must
        // therefore not be the same string as requestBody.
        response.clear();
        HttpTransferRequest request;
        request.method = method;
        request.url = url;
        request.body = requestBody;
        // HttpTimeLimitMs reads values below 1000 as seconds: 30 becomes 30000 ms, while 1500
        // stays 1500 ms.
        const long limitMs = HttpTimeLimitMs(timeLimit > 0 ? timeLimit : kDefaultTimeLimit);
        request.connectTimeoutMs = limitMs;
        request.totalTimeoutMs = limitMs;
        request.caFile = UsableCaFile();
        HttpTransferResult result = PerformHttpTransfer(request);
        // Handed over even when ok is false, so the caller can still read the body of a 404.
        response = std::move(result.body);
        return result.ok;
    } catch (...) {
        return false;
    }
}

std::vector<std::pair<std::string, std::string>>
CDefaultHttpInstance::CandidateUrls(const std::string& url) {
    const UrlParts parts = UrlParts::Parse(url);
    std::vector<std::string> domains;
    // Loaded once, so a concurrent SetDomainProvider cannot change the pointer between the test
    // and the call.
    if (HttpDomainProvider provider = m_provider.load()) {
        provider(domains);
    }
    std::vector<std::pair<std::string, std::string>> candidates;
    auto addOnce = [&candidates](std::string candidate, const std::string& domain) {
        const bool known = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const auto& c) { return c.first == candidate; });
        if (!known) {
            candidates.emplace_back(std::move(candidate), domain);
        }
    };
    for (const std::string& domain : domains) {
        if (IsPlainDomain(domain)) {
            addOnce(parts.WithAuthority(domain), domain);
        }
    }
    // The original URL comes last as the fallback, and is the only candidate when no provider is
    // set.
    addOnce(url, parts.authority);
    return candidates;
}

std::string CDefaultHttpInstance::UsableCaFile() {
    // Works on a copy, so the file check runs without the lock; it is repeated for each request
    // and notices a file that appears later.
    const std::string path = GetCertFilePath();
    return IsNonEmptyFile(path) ? path : std::string();
}

void CDefaultHttpInstance::SetSuccessDomain(const std::string& domain) {
    CMutexLockUtil lock(&m_mutex);
    m_successDomain = domain;
}

} // namespace olm::http
