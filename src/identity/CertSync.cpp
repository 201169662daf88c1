// Certificate synchronisation: the HTTP client's certificate kept equal to the one
// the update server publishes (digest sealed by the server), and copied to the
// global configuration directory for other agent components.
#include "identity/CertSync.h"

#include <string>
#include <vector>

#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/GlobalDomainConfig.h"
#include "identity/VerifyUuid.h"
#include "olm/AlgorithmUtil.h"
#include "olm/FileUtil.h"
#include "olm/HttpInstance.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "olm/Resolver.h"
#include "olm/StringUtil.h"

namespace {

const char* const kLogSource = "VerifyUuid";
const char* const kDigestPath = "/download/cert/root.md5";
const char* const kCertPath = "/download/cert/root";
constexpr std::size_t kReadLimit = 104857600;
constexpr int kCachedTimeout = 5000;
constexpr unsigned kCertTimeout = 30000;
constexpr unsigned kFirstLoginTimeout = 5;
constexpr unsigned kTimeout = 10;

CHistoryInfoCache* History() {
    return CSingleton<CHistoryInfoCache>::GetInstance();
}

olm::IHttpInstance* Http() {
    return olm::GetHttpInstance();
}

std::string DefaultUrl(const char* path) {
    CNetWorkConfig* config = NetConfig();
    const std::string host = config != nullptr ? config->GetUpdateHost() : std::string();
    return host.empty() ? std::string() : "http://" + olm::UrlAuthority(host) + path;
}

// Clears the body first, so that content from an earlier download cannot pass for the result of
// this one.
bool Download(const std::string& url, std::string& body, int timeout, int overDomains) {
    body.clear();
    olm::IHttpInstance* http = Http();
    return !url.empty() && http != nullptr &&
           http->DownLoadBuffer(url, body, timeout, 0, overDomains, 0);
}

std::string UrlInfo(const std::string& url) {
    olm::IHttpInstance* http = Http();
    return http != nullptr ? http->GetUrlInfo(url) : olm::CStringUtil::EscapeForLog(url);
}

std::string CertFilePath() {
    olm::IHttpInstance* http = Http();
    return http != nullptr ? http->GetCertFilePath() : std::string();
}

// The digest comes as raw bytes and is turned into hexadecimal text to match the published form. A
// failed digest stays empty, which SameHex never accepts.
std::string HexMd5(const std::string& content) {
    const std::string digest = olm::CAlgorithmUtil::GetBufferMD5(content);
    return digest.empty() ? std::string() : olm::CAlgorithmUtil::toHex(digest);
}

// The published digest as hexadecimal text; "" when it does not open.
std::string OpenPublishedDigest(const std::string& body) {
    // The layers come off in order: outer whitespace, Base64, the server's seal, then whitespace
    // again, so that a trailing newline on either level does not spoil the comparison.
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    const std::string sealed =
        olm::CAlgorithmUtil::fromBase64(olm::CStringUtil::stringTrimmed(body));
    olm::Bytes opened;
    if (cipher == nullptr || sealed.empty() ||
        !cipher->OpenFromServer(olm::CStringUtil::str2vec(sealed), opened)) {
        return std::string();
    }
    return olm::CStringUtil::stringTrimmed(olm::CStringUtil::vec2str(opened));
}

// The test for empty keeps two failed digests from counting as equal.
bool SameHex(const std::string& a, const std::string& b) {
    return !a.empty() && olm::CStringUtil::stringEqual(a, b, true);
}

} // namespace

bool DownloadHttpCertWithCDNAtLast(const std::string& path, std::string& body,
                                   std::string& usedDomain, unsigned timeout) {
    std::vector<std::string> domains;
    if (CGlobalDomainConfig* global = CSingleton<CGlobalDomainConfig>::GetInstance()) {
        global->GetHttpSrvDomain(domains, true);
    }
    if (domains.empty()) {
        OLM_LOG(2, kLogSource, "get http domain fail");
        return false;
    }
    CNetWorkConfig* config = NetConfig();
    std::string cdnDomain;
    for (const std::string& domain : domains) {
        if (config != nullptr && config->IsCdnDomain(domain)) {
            cdnDomain = domain;
            continue;
        }
        if (Download("http://" + olm::UrlAuthority(domain) + path, body, static_cast<int>(timeout),
                     0)) {
            usedDomain = domain;
            return true;
        }
    }
    if (cdnDomain.empty()) {
        return false;
    }
    const std::string url = "http://" + olm::UrlAuthority(cdnDomain) + path;
    OLM_LOG(3, kLogSource, "download %s with cdn", olm::CStringUtil::EscapeForLog(url).c_str());
    if (!Download(url, body, static_cast<int>(timeout), 0)) {
        return false;
    }
    usedDomain = cdnDomain;
    return true;
}

namespace {

// One of the update server's files from the configured update host or, when none
// is configured, through the HTTP domains (CDN ones last).
bool DownloadFromUpdateServer(const char* path, std::string& body, unsigned timeout,
                              std::string& usedDomain) {
    const std::string url = DefaultUrl(path);
    if (url.empty()) {
        if (DownloadHttpCertWithCDNAtLast(path, body, usedDomain, timeout)) {
            return true;
        }
        OLM_LOG(2, kLogSource, "DownLoadBuffer Fail : %s", path);
        return false;
    }
    if (!Download(url, body, static_cast<int>(timeout), 1)) {
        OLM_LOG(2, kLogSource, "DownLoadBuffer Fail : %s", UrlInfo(url).c_str());
        return false;
    }
    usedDomain = Http()->GetSuccessDomain();
    return true;
}

} // namespace

void CVerifyUuid::DownloadSSLCertFile() {
    CNetWorkConfig* config = NetConfig();
    CHistoryInfoCache* history = History();
    std::string uuid;
    if (config != nullptr) {
        config->GetMachineUuid(uuid);
    }
    const std::string cachedDomain = history != nullptr ? history->GetHttpGetDomain() : "";
    std::vector<std::string> domains;
    if (CGlobalDomainConfig* global = CSingleton<CGlobalDomainConfig>::GetInstance()) {
        global->GetHttpSrvDomain(domains, true);
    }

    std::string body;
    bool fetched = false;
    if (!cachedDomain.empty() && IsRequestWithCache(uuid, cachedDomain, domains, false)) {
        fetched = Download("http://" + olm::UrlAuthority(cachedDomain) + kDigestPath, body,
                           kCachedTimeout, 0);
    }
    if (!fetched) {
        const bool firstLogin = history == nullptr || history->IsFirstLogin();
        const unsigned timeout = firstLogin ? kFirstLoginTimeout : kTimeout;
        std::string usedDomain;
        // Without an update host the domains are the only route: walked once, below.
        const bool viaDomains =
            firstLogin && !DefaultUrl(kDigestPath).empty() &&
            DownloadHttpCertWithCDNAtLast(kDigestPath, body, usedDomain, timeout);
        if (!viaDomains && !DownloadFromUpdateServer(kDigestPath, body, timeout, usedDomain)) {
            return;
        }
        if (history != nullptr) {
            history->CacheHttpGetDomain(usedDomain);
        }
    }
    if (olm::CStringUtil::stringTrimmed(body).empty()) {
        OLM_LOG(4, kLogSource, "empty md5 buf");
        return;
    }
    const std::string remoteMd5 = OpenPublishedDigest(body);
    if (remoteMd5.empty()) {
        OLM_LOG(2, kLogSource, "decode cert md5 failed");
        return;
    }
    const std::string certPath = CertFilePath();
    std::string local;
    if (!certPath.empty() && olm::CFileUtil::ReadFullFile(certPath, local, kReadLimit) &&
        !local.empty()) {
        const std::string localMd5 = HexMd5(local);
        if (SameHex(localMd5, remoteMd5)) {
            OLM_LOG(4, kLogSource, "download cert compare md5 same");
            OLM_LOG(4, kLogSource, "strBufferMd5 : %s", localMd5.c_str());
            OLM_LOG(4, kLogSource, "strRemotMd5 : %s",
                    olm::CStringUtil::EscapeForLog(remoteMd5).c_str());
            return;
        }
    }
    std::string certDomain;
    if (!DownloadFromUpdateServer(kCertPath, body, kCertTimeout, certDomain)) {
        return;
    }
    if (body.empty()) {
        OLM_LOG(4, kLogSource, "empty crt buf");
        return;
    }
    const std::string downloadMd5 = HexMd5(body);
    if (downloadMd5.empty()) {
        return;
    }
    if (!SameHex(downloadMd5, remoteMd5)) {
        OLM_LOG(4, kLogSource, "download cert compare md5 failed");
        OLM_LOG(4, kLogSource, "strBufMd5 : %s", downloadMd5.c_str());
        OLM_LOG(4, kLogSource, "strRemotMd5 : %s",
                olm::CStringUtil::EscapeForLog(remoteMd5).c_str());
        return;
    }
    if (certPath.empty() || !olm::CFileUtil::WriteNewFile(certPath, body, false)) {
        OLM_LOG(2, kLogSource, "WriteNewFile cert file Fail, %s", certPath.c_str());
        return;
    }
    OLM_LOG(4, kLogSource, "success  write cert %s", certPath.c_str());
}

// Reads the source once and brings each target in line with it. A target that cannot be written is
// logged and the loop goes on, so one bad path does not hold up the others. An empty source is
// refused, as it would otherwise replace good copies with nothing.
void CVerifyUuid::SyncSSLCertFile(std::vector<std::string>& targets) {
    const std::string source = CertFilePath();
    std::string content;
    if (source.empty() || !olm::CFileUtil::ReadFullFile(source, content, kReadLimit) ||
        content.empty()) {
        OLM_LOG(2, kLogSource, "read crt file fail %s", source.c_str());
        return;
    }
    const std::string md5 = olm::CAlgorithmUtil::GetBufferMD5(content);
    // An empty digest must stop here: a failed digest of a target would be empty too, and the two
    // would count as equal.
    if (md5.empty()) {
        OLM_LOG(2, kLogSource, "get crt file md5 fail %s", source.c_str());
        return;
    }
    for (const std::string& target : targets) {
        std::string existing;
        // A target that is missing, unreadable or empty fails this test and gets a fresh copy.
        if (olm::CFileUtil::ReadFullFile(target, existing, kReadLimit) && !existing.empty() &&
            olm::CAlgorithmUtil::GetBufferMD5(existing) == md5) {
            OLM_LOG(4, kLogSource, "cert file in %s not need sync", target.c_str());
            continue;
        }
        // The copy replaces the target atomically: it is never removed first, so
        // a failed copy leaves the old one for the other components.
        if (olm::CFileUtil::CopyFile(source, target)) {
            OLM_LOG(4, kLogSource, "sync crt file suc %s", target.c_str());
        } else {
            OLM_LOG(3, kLogSource, "sync crt file fail %s", target.c_str());
        }
    }
}
