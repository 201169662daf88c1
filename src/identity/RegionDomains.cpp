// Region domains: the root domain announced by the maker's metadata service, the
// regional variants of the configured domains, the lists of the uuid answer, and
// the shared "domaincfg.ini".
#include "identity/RegionDomains.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/JsonDepth.h"
#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/GlobalDomainConfig.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "hostutil/StopFlag.h"
#include "hostutil/Update.h"
#include "identity/UuidRequest.h"
#include "identity/VerifyUuid.h"
#include "olm/FileUtil.h"
#include "olm/HttpInstance.h"
#include "olm/LogMessage.h"
#include "olm/Resolver.h"
#include "olm/SpinLockWithSleep.h"
#include "olm/StringUtil.h"
#include "olm/TarvoPathInfo.h"

namespace {

const char* const kLogSource = "VerifyUuid";
const char* const kGlobalConfigPath = "/2016-01-01/global-config";
constexpr int kFastTimeout = 3000;
constexpr int kTimeout = 5000;
// Compared with the whole entry, port included, before IsPlainDomain splits it at the colon.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxDomains = 32;
// A longer metadata answer is refused before rapidjson sees it; the depth limit below works the
// same way.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr int kMaxAnswerDepth = 32;
constexpr std::size_t kDomainCfgLineLimit = 104857600;
// A busy domain file lock is tried again for about this long.
constexpr auto kLockWait = std::chrono::seconds(2);
// With a wait of 2000 ms and steps of 20 ms, a busy lock is tried about 100 times before
// TakeDomainCfgLock gives up.
constexpr auto kLockRetryStep = std::chrono::milliseconds(20);

bool s_bHttpDomainsSet GUARDED_BY(UuidRequestMutex()) = false;

// The lock is a function-local static, so it is built on first use and cannot be reached before
// its construction.
olm::CSpinLockWithSleep& DomainCfgLock() {
    static olm::CSpinLockWithSleep lock;
    return lock;
}

CHistoryInfoCache* History() {
    return CSingleton<CHistoryInfoCache>::GetInstance();
}

// Without a network configuration no domain counts as CDN, so GenerateRegionalCfgDomain then makes
// a regional copy of every entry.
bool IsCdnDomain(const std::string& domain) {
    CNetWorkConfig* config = NetConfig();
    return config != nullptr && config->IsCdnDomain(domain);
}

// Empty text, signs and spaces are refused, which std::stoi would either throw on or skip. Callers
// must still bound the length before converting, because a long digit string would overflow int.
bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A label has 1 to 63 letters, digits or hyphens, with no hyphen at either end. Underscores,
// slashes and spaces are therefore refused wherever a domain is checked.
bool IsLabel(const std::string& label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    // The loop variable is unsigned because std::isalnum has undefined behaviour for negative char
    // values.
    for (unsigned char c : label) {
        if (!std::isalnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

bool IsPlainHost(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    const std::vector<std::string> labels = olm::CStringUtil::stringSplit(host, ".", true);
    bool allDigits = labels.size() == 4;
    for (const std::string& label : labels) {
        if (!IsLabel(label)) {
            return false;
        }
        allDigits = allDigits && IsDigits(label);
    }
    if (allDigits) {
        for (const std::string& label : labels) {
            // The length test comes first so that std::stoi sees at most three digits and cannot
            // throw.
            if (label.size() > 3 || std::stoi(label) > 255) {
                return false;
            }
        }
    }
    return true;
}

// One bad entry refuses the whole list, as does an entry count above kMaxDomains. An empty list
// passes, so a caller that needs entries has to test for that itself.
bool AreAllPlainDomains(const std::vector<std::string>& domains) {
    if (domains.size() > kMaxDomains) {
        return false;
    }
    for (const std::string& domain : domains) {
        if (!IsPlainDomain(domain)) {
            return false;
        }
    }
    return true;
}

// Whole strings are compared, so "a.example" and "a.example:443" are different entries.
bool Contains(const std::vector<std::string>& list, const std::string& text) {
    for (const std::string& item : list) {
        if (item == text) {
            return true;
        }
    }
    return false;
}

void Count(const char* name) {
    if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
        mt->AddExceptonInfo(name, 1, false, true);
    }
}

// The body is cleared before the request so that text left by a failed earlier attempt is not
// taken for this answer.
bool MetaGet(const std::string& url, std::string& body, int timeout) {
    if (url.empty()) {
        return false;
    }
    olm::IHttpInstance* http = olm::GetHttpInstance();
    body.clear();
    return http != nullptr && http->HttpGet(url, body, timeout, 1);
}

// An empty result means the path is unknown; UpdateDomainCfg treats that as a failure instead of
// writing to a bare "/domaincfg.ini".
std::string DomainCfgPath() {
    olm::CTarvoPathInfo* paths = CSingleton<olm::CTarvoPathInfo>::GetInstance();
    return paths != nullptr ? paths->GetGlobalCfgPath() + "/domaincfg.ini" : std::string();
}

// Takes the file lock, trying again for a bounded time while another update holds it.
bool TakeDomainCfgLock() {
    // A steady clock keeps the deadline right when the wall clock is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (DomainCfgLock().try_lock()) {
            return true;
        }
        // The deadline is looked at only after a failed try, so a free lock is taken at once. A
        // false from PauseUnlessRaised ends the wait before the deadline.
        if (std::chrono::steady_clock::now() >= end ||
            !CStopFlag::PauseUnlessRaised(kLockRetryStep)) {
            return false;
        }
    }
}

} // namespace

// The last root domain the metadata service gave. It is handed out when a later query fails, and
// emptied when the service answers with an empty body or an empty domain.
std::string CVerifyUuid::m_metaDomain;

void CVerifyUuid::ResetRegionStateForTest() {
    olm::CPlainMutexLockUtil lock(&UuidRequestMutex());
    m_metaDomain.clear();
    s_bHttpDomainsSet = false;
}

// A call with true waits without a deadline and must be paired with a call with false. While the
// lock is held, UpdateDomainCfg fails after its bounded wait.
void LockDomainCfgForTest(bool lock) {
    if (lock) {
        while (!DomainCfgLock().try_lock()) {
        }
    } else {
        DomainCfgLock().unlock();
    }
}

namespace {
bool IsPortText(const std::string& port) {
    return IsDigits(port) && port.size() <= 5 && std::stoi(port) > 0 && std::stoi(port) <= 65535;
}
} // namespace

// A name or address, with an optional port: "host", "host:port", a bare IPv6
// address, or "[IPv6]:port".
bool IsPlainDomain(const std::string& domain) {
    if (domain.empty() || domain.size() > kMaxDomainBytes) {
        return false;
    }
    if (olm::IsAddressLiteral(domain)) {
        return true;
    }
    if (domain[0] == '[') {
        const std::string::size_type close = domain.find(']');
        return close != std::string::npos && domain.find(':', 1) < close &&
               olm::IsAddressLiteral(domain.substr(1, close - 1)) &&
               domain.compare(close + 1, 1, ":") == 0 && IsPortText(domain.substr(close + 2));
    }
    const std::string::size_type colon = domain.find(':');
    if (colon == std::string::npos) {
        return IsPlainHost(domain);
    }
    return IsPlainHost(domain.substr(0, colon)) && IsPortText(domain.substr(colon + 1));
}

bool CVerifyUuid::RequestOrvRootDomainFromMetaServer(std::string& rootDomain, bool fastMode) {
    const int timeout = fastMode ? kFastTimeout : kTimeout;
    const std::string url = MetaServerUrl(kGlobalConfigPath);
    CHistoryInfoCache* history = History();
    std::string body;
    bool success = false;
    if (fastMode) {
        OLM_LOG(4, kLogSource, "request meta data with fast mode");
        if (history != nullptr && history->IsNotRequestMetaServer()) {
            OLM_LOG(4, kLogSource, "do not request meta server");
            return false;
        }
        success = !url.empty() && RequestV2MetaServerData(url, timeout, body);
        if (!success && !url.empty() && IsRetryMetaServerByV1()) {
            success = MetaGet(url, body, timeout);
        }
    } else {
        for (int attempt = 0; attempt < 2 && !success && !url.empty(); ++attempt) {
            success = RequestV2MetaServerData(url, timeout, body) || MetaGet(url, body, timeout);
        }
    }
    if (history != nullptr) {
        history->SetRequestMetaServerResultTime(success);
    }
    if (!success) {
        if (m_metaDomain.empty()) {
            OLM_LOG(3, kLogSource, "query metaserver failed");
        } else {
            rootDomain = m_metaDomain;
            OLM_LOG(3, kLogSource, "query metaserver failed, use last metaDomain:%s",
                    olm::CStringUtil::EscapeForLog(m_metaDomain).c_str());
        }
        return false;
    }
    if (body.empty()) {
        m_metaDomain.clear();
        OLM_LOG(4, kLogSource, "get empty metaserver config");
        return false;
    }
    rapidjson::Document doc;
    std::optional<std::string> member;
    if (body.size() <= kMaxAnswerBytes && !JsonNestsDeeperThan(body, kMaxAnswerDepth)) {
        doc.Parse(body.c_str(), body.size());
        if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("tarvo")) {
            member = FindStringMember(doc["tarvo"], "intranet-domain");
        }
    }
    bool parsed = member.has_value();
    std::string value;
    if (parsed) {
        value = olm::CStringUtil::stringTrimmed(*member);
        // A root domain becomes part of server names: only a plain host name.
        parsed = value.empty() || IsPlainDomain(value);
    }
    if (!parsed) {
        OLM_LOG(2, kLogSource, "error occur in parse metaserver reponse: %s",
                olm::CStringUtil::EscapeForLog(body.substr(0, 256)).c_str());
        return false;
    }
    m_metaDomain = value;
    if (value.empty()) {
        OLM_LOG(4, kLogSource, "get  empty cfg domain from metaserver");
        return false;
    }
    rootDomain = value;
    OLM_LOG(4, kLogSource, "get cfg domain  %s", olm::CStringUtil::EscapeForLog(value).c_str());
    return true;
}

// Regional copies go in front of the originals, so PostRequestUuid tries them first and still has
// the originals to fall back on. With default root "a.example" and new root "b.example", the list
// "up.a.example" becomes "up.b.example", "up.a.example".
bool CVerifyUuid::GenerateRegionalCfgDomain(std::vector<std::string>& domains,
                                            std::string rootDomain) {
    CNetWorkConfig* config = NetConfig();
    const std::string defaultRoot =
        config != nullptr ? config->GetDefaultOrvRootDomain() : std::string();
    // With a root missing or both equal there is nothing to replace, and copying would only double
    // the entries.
    if (rootDomain.empty() || defaultRoot.empty() || rootDomain == defaultRoot) {
        return true;
    }
    std::vector<std::string> copies;
    for (const std::string& domain : domains) {
        // CDN domains get no regional copy but keep their place among the originals.
        if (!IsCdnDomain(domain)) {
            copies.push_back(domain);
        }
    }
    ReplaceDomainVec(copies, defaultRoot, rootDomain);
    domains.insert(domains.begin(), copies.begin(), copies.end());
    return true;
}

void CVerifyUuid::ReplaceDomainVec(std::vector<std::string>& domains, std::string from,
                                   std::string to) {
    for (std::string& domain : domains) {
        std::string text = domain;
        if (olm::CStringUtil::stringReplace(text, from, to) != 0) {
            OLM_LOG(4, kLogSource, "url %s replace cfg domain to ==>%s",
                    olm::CStringUtil::EscapeForLog(domain).c_str(),
                    olm::CStringUtil::EscapeForLog(text).c_str());
            domain = text;
        } else {
            OLM_LOG(2, kLogSource, "stringReplace Fail : %s",
                    olm::CStringUtil::EscapeForLog(domain).c_str());
        }
    }
}

bool CVerifyUuid::TryToGetRegionDomain(const rapidjson::Value& result, const char* key,
                                       std::vector<std::string>& out) {
    const std::optional<std::string> member = FindStringMember(result, key);
    if (!member) {
        return false;
    }
    const std::string value = olm::CStringUtil::stringTrimmed(*member);
    if (value.empty()) {
        return true;
    }
    const std::vector<std::string> pieces = olm::CStringUtil::stringSplit(value, "|", false);
    if (pieces.empty() || !AreAllPlainDomains(pieces)) {
        OLM_LOG(3, kLogSource, "region domains of %s refused: %s", key,
                olm::CStringUtil::EscapeForLog(value.substr(0, 256)).c_str());
        return true;
    }
    out = pieces;
    return true;
}

// Order counts: the same domains in another order are a difference, and ApplyDomains then pushes
// and writes the list again.
bool CVerifyUuid::IsVecDomainSame(std::vector<std::string>& a, std::vector<std::string>& b) {
    return a == b;
}

bool CVerifyUuid::WriteGlobalRegionDomain(std::vector<std::string>& httpDomains) {
    if (httpDomains.empty()) {
        return true;
    }
    std::string joined;
    for (const std::string& domain : httpDomains) {
        joined += (joined.empty() ? "" : "|") + domain;
    }
    bool written = false;
    if (!UpdateDomainCfg("update_srv_domain", joined, written, true)) {
        OLM_LOG(2, kLogSource, "update domain fail");
        return false;
    }
    if (written) {
        // The updater's restart waits up to 30 s: never on the caller's thread,
        // which may hold the session lock.
        CUpdate::RestartInBackground();
    }
    return true;
}

void CVerifyUuid::ApplyDomains(std::vector<std::string>& httpDomains,
                               std::vector<std::string>& tcpDomains,
                               const std::vector<std::string>& regionUpdateDomains,
                               const std::vector<std::string>& regionServerDomains, bool changed,
                               const std::string& rootDomain, bool& reconnect) {
    if (!regionUpdateDomains.empty()) {
        httpDomains = regionUpdateDomains;
        changed = true;
    }
    if (!regionServerDomains.empty()) {
        tcpDomains = regionServerDomains;
    }
    CGlobalDomainConfig* global = CSingleton<CGlobalDomainConfig>::GetInstance();
    std::vector<std::string> currentTcp, currentHttp;
    if (global != nullptr) {
        global->GetTcpSrvDomain(currentTcp, true);
        global->GetHttpSrvDomain(currentHttp, false);
    }
    if (!changed) {
        return;
    }
    if (!s_bHttpDomainsSet || !IsVecDomainSame(currentHttp, httpDomains)) {
        if (global != nullptr) {
            global->SetHttpSrvDomain(httpDomains, 2);
        }
        // Handed over only once the file holds them: a failed write is tried
        // again by the next answer, even one with the same list.
        s_bHttpDomainsSet = WriteGlobalRegionDomain(httpDomains);
        if (olm::IHttpInstance* http = olm::GetHttpInstance()) {
            http->NotifyDomainChanged();
        }
    }
    for (const std::string& domain : tcpDomains) {
        if (!Contains(currentTcp, domain)) {
            OLM_LOG(4, kLogSource, "%s is not in current tcp domains, reconnect tcp server",
                    olm::CStringUtil::EscapeForLog(domain).c_str());
            if (global != nullptr) {
                global->SetTcpSrvDomain(tcpDomains, 2);
            }
            reconnect = true;
            break;
        }
    }
    CNetWorkConfig* config = NetConfig();
    const std::string connected =
        config != nullptr ? config->GetCurrentConnectedTcpDomain() : std::string();
    if (connected.empty()) {
        return;
    }
    if (!regionServerDomains.empty() && !Contains(regionServerDomains, connected)) {
        OLM_LOG(4, kLogSource,
                "current tcp domain %s is not in region domains, reconnect tcp server",
                olm::CStringUtil::EscapeForLog(connected).c_str());
        reconnect = true;
        Count("current_tcp_not_in_region_domain");
    } else if (regionServerDomains.empty() && !rootDomain.empty() &&
               !olm::CStringUtil::stringContains(connected, rootDomain)) {
        OLM_LOG(4, kLogSource,
                "current tcp domain %s is not contain meta server root domain %s, reconnect tcp "
                "server",
                olm::CStringUtil::EscapeForLog(connected).c_str(),
                olm::CStringUtil::EscapeForLog(rootDomain).c_str());
        reconnect = true;
        Count("current_tcp_not_in_meta_domain");
    }
}

bool UpdateDomainCfg(const std::string& key, const std::string& value, bool& written,
                     bool addWhenMissing) {
    if (key.empty() || value.empty()) {
        return false;
    }
    // A value is one line of its own: it must not add lines to the shared file.
    if (value.find_first_of("\r\n") != std::string::npos ||
        key.find_first_of("\r\n=") != std::string::npos) {
        OLM_LOG(3, kLogSource, "domaincfg.ini line refused for %s",
                olm::CStringUtil::EscapeForLog(key).c_str());
        return false;
    }
    if (!TakeDomainCfgLock()) {
        OLM_LOG(3, kLogSource, "get update domain cfg lock fail");
        return false;
    }
    struct Unlock {
        ~Unlock() { DomainCfgLock().unlock(); }
    } unlock;
    const std::string path = DomainCfgPath();
    if (path.empty()) {
        return false;
    }
    const std::string newLine = key + "=" + value;
    std::vector<std::string> lines;
    bool matched = false;
    if (olm::CFileUtil::IsExists(path)) {
        if (!olm::CFileUtil::ReadFileLineToList(path, lines, kDomainCfgLineLimit)) {
            // Rewriting what could not be read whole would lose its other lines.
            OLM_LOG(2, kLogSource, "Failed to read domaincfg.ini");
            return false;
        }
        if (lines.empty()) {
            OLM_LOG(2, kLogSource, "Failed to read domaincfg.ini"); // nothing to lose: no match
        }
        for (std::string& line : lines) {
            if (olm::CStringUtil::stringStartWith(line, key + "=", false)) {
                if (line == newLine) {
                    OLM_LOG(4, kLogSource, "new line is same as old as domain cfg");
                    return true;
                }
                line = newLine;
                matched = true;
                break;
            }
        }
    }
    if (!matched) {
        if (!addWhenMissing) {
            return true;
        }
        lines.push_back(newLine);
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    OLM_LOG(4, kLogSource, "write domaincfg.ini cfg");
    // Atomic, keeping the shared file's mode.
    written = olm::CFileUtil::WriteNewFile(path, text, false);
    if (!written) {
        OLM_LOG(2, kLogSource, "Write domaincfg.ini Fail");
        return false;
    }
    return true;
}

// Init registers the object that receives this call. Bit 0 of the switch disables the certificate
// check, but the full number is stored: 3 gives disable_cert=3 and disables it, while 2 leaves it
// enabled.
void CVerifyUuid::OnUpdate() {
    COnlineClientConf* online = CSingleton<COnlineClientConf>::GetInstance();
    if (online == nullptr) {
        return;
    }
    const uint64_t certSwitch = online->GetCertSwitch();
    const std::string number = olm::CStringUtil::UIntToString(certSwitch, nullptr, 10);
    const bool disableCert = (certSwitch & 1U) != 0;
    bool written = false;
    if (disableCert) {
        OLM_LOG(4, kLogSource, "disable http cert");
    }
    // The line is added only when the check is disabled; otherwise an existing line is just
    // updated. The result is not used, so a failed write does not hold back the in-memory setting
    // below.
    UpdateDomainCfg("disable_cert", number, written, disableCert);
    CGlobalDomainConfig* global = CSingleton<CGlobalDomainConfig>::GetInstance();
    if (global != nullptr && global->IsDisableCert() != disableCert) {
        OLM_LOG(4, kLogSource, "set disable cert as %d", disableCert ? 1 : 0);
        global->SetDisableCert(disableCert);
    }
    if (CHistoryInfoCache* history = History()) {
        history->SetForceToUseCacheFlag(static_cast<int64_t>(online->GetCacheMode()));
    }
}
