#include "config/HistoryInfoCache.h"

#include "config/NetWorkConfig.h"
#include "olm/Clock.h"
#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/TarvoPathInfo.h"
#include "olm/ToolUtil.h"

namespace {

const char* const kLogSource = "HistoryInfoCache";
const std::size_t kMaxCacheFileBytes = 10240;
// The two bits are independent: a cache mode of 3 sets both, 2 only the second. Other bits are
// stored and saved but not looked at here.
const int64_t kForceToUseCacheBit = 1;
const int64_t kNotRequestMetaServerBit = 2;

std::string JoinKeys(const std::vector<std::string>& keys) {
    std::string joined;
    for (const std::string& key : keys) {
        joined += (joined.empty() ? "" : ",") + key;
    }
    return joined;
}

} // namespace

CHistoryInfoCache::CHistoryInfoCache() : CHistoryInfoCache(DefaultCachePath()) {}

// The result of the load is not needed: a missing or unreadable file leaves the defaults of
// stHistoryInfo, and the object is usable either way.
CHistoryInfoCache::CHistoryInfoCache(const std::string& path) : m_strPath(path) {
    ReadCache();
}

CHistoryInfoCache::~CHistoryInfoCache() = default;

std::string CHistoryInfoCache::DefaultCachePath() {
    olm::CTarvoPathInfo* paths = CSingleton<olm::CTarvoPathInfo>::GetInstance();
    // The client directory is the application directory when no path service runs.
    std::string dir =
        paths != nullptr ? paths->GetTarvoClientPath() : olm::CToolUtil::GetApplicationDirPath();
    return dir + "/info_cache.json";
}

// Whole seconds of the wall clock, 1999 ms giving 1. The stamps outlive the process in the file,
// so a clock that starts anew with the machine would not do.
int64_t CHistoryInfoCache::NowSeconds() {
    return olm::Clock().WallMs() / 1000;
}

// Caching the value already held leaves the flag alone, so it does not count as something new to
// store. The flag is never lowered here; only a successful save does that.
template <class T> void CHistoryInfoCache::Store(T& member, const T& value) {
    if (member != value) {
        member = value;
        m_bChanged = true;
    }
}

bool CHistoryInfoCache::ReadCache() {
    olm::CMutexLockUtil lock(&m_mutex);
    return ReadCacheLocked();
}

bool CHistoryInfoCache::ReadCacheLocked() {
    m_bFileUnreadable = false;
    if (!olm::CFileUtil::IsFile(m_strPath)) {
        if (olm::CFileUtil::IsExists(m_strPath)) {
            // Counts as missing: a FIFO, a device or a directory is never read.
            OLM_LOG(olm::OLM_LOG_WARN, kLogSource, "cache file %s refused: %s, there is no cache",
                    m_strPath.c_str(), olm::CFileUtil::WhyUnreadable(m_strPath).c_str());
        } else {
            OLM_LOG(olm::OLM_LOG_INFO, kLogSource, "there is no cache");
        }
        return false;
    }
    if (olm::CFileUtil::GetFileSize(m_strPath) == 0) {
        return false; // nothing to lose by writing over it
    }
    std::string text = olm::CFileUtil::ReadFullFile(m_strPath, kMaxCacheFileBytes);
    std::vector<std::string> badKeys;
    if (text.empty() || !CHistoryInfoParser::Parse(text, m_info, &badKeys)) {
        m_bFileUnreadable = true;
        OLM_LOG(olm::OLM_LOG_WARN, kLogSource, "cache file %s unreadable, defaults used",
                m_strPath.c_str());
        return false;
    }
    if (!badKeys.empty()) {
        OLM_LOG(olm::OLM_LOG_WARN, kLogSource, "cache keys of a wrong type ignored : %s",
                olm::CStringUtil::EscapeForLog(JoinKeys(badKeys)).c_str());
    }
    return true;
}

bool CHistoryInfoCache::SaveCache() {
    olm::CMutexLockUtil lock(&m_mutex);
    return SaveCacheLocked();
}

bool CHistoryInfoCache::SaveCacheLocked() {
    // After a failed read, SetFirstLoginFlag alone stops here and returns false; a CacheInstanceId
    // with a new id beforehand lets the same call write.
    if (m_bFileUnreadable && !m_bChanged) {
        return false; // keep the unreadable file until there is something new to store
    }
    if (!olm::CFileUtil::WriteFileAtomic(m_strPath, CHistoryInfoParser::Render(m_info), 0600)) {
        return false;
    }
    // Both flags are lowered only once the write has worked. After a failed write they stay, so a
    // later save still knows there is something to store.
    m_bFileUnreadable = false;
    m_bChanged = false;
    return true;
}

bool CHistoryInfoCache::IsFirstLogin() {
    olm::CMutexLockUtil lock(&m_mutex);
    return !m_bFirstLoginDone;
}

// The flag is raised before the save and stays raised when the write fails; the return value
// speaks only of the file. This save also carries to disk what the Cache* setters have left in
// memory.
bool CHistoryInfoCache::SetFirstLoginFlag() {
    olm::CMutexLockUtil lock(&m_mutex);
    m_bFirstLoginDone = true;
    return SaveCacheLocked();
}

bool CHistoryInfoCache::IsForceToUseCache() {
    olm::CMutexLockUtil lock(&m_mutex);
    return (m_info.cache_mode & kForceToUseCacheBit) != 0;
}

bool CHistoryInfoCache::IsNotRequestMetaServer() {
    olm::CMutexLockUtil lock(&m_mutex);
    return (m_info.cache_mode & kNotRequestMetaServerBit) != 0;
}

void CHistoryInfoCache::SetForceToUseCacheFlag(int64_t mode) {
    olm::CMutexLockUtil lock(&m_mutex);
    // Without this return an equal mode would still rewrite the file, since SaveCacheLocked skips
    // unchanged values only while the file is unreadable.
    if (mode == m_info.cache_mode) {
        return;
    }
    Store(m_info.cache_mode, mode);
    SaveCacheLocked();
}

// Not tied to the first login, unlike the HTTP domains and the instance id below: the pair is
// served for as long as both halves are set.
bool CHistoryInfoCache::GetTcpDomain(std::string& domain, std::string& address) {
    olm::CMutexLockUtil lock(&m_mutex);
    if (m_info.tcp_domain.empty() || m_info.tcp_ip.empty()) {
        return false;
    }
    domain = m_info.tcp_domain;
    address = m_info.tcp_ip;
    return true;
}

// Both halves change under one lock, so GetTcpDomain cannot pair a new domain with an old address.
// Nothing is written until a later save.
void CHistoryInfoCache::CacheTcpDomain(const std::string& domain, const std::string& address) {
    olm::CMutexLockUtil lock(&m_mutex);
    Store(m_info.tcp_domain, domain);
    Store(m_info.tcp_ip, address);
}

// The first login only shuts off reading. The member stays in m_info, can still be updated and is
// still saved for the next start.
std::string CHistoryInfoCache::GetHttpGetDomain() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_bFirstLoginDone ? std::string() : m_info.http_get_domain;
}

std::string CHistoryInfoCache::GetHttpPostDomain() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_bFirstLoginDone ? std::string() : m_info.http_post_domain;
}

std::string CHistoryInfoCache::GetInstanceId() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_bFirstLoginDone ? std::string() : m_info.instance_id;
}

void CHistoryInfoCache::CacheHttpGetDomain(std::string domain) {
    olm::CMutexLockUtil lock(&m_mutex);
    Store(m_info.http_get_domain, domain);
}

void CHistoryInfoCache::CacheHttpPostDomain(std::string domain) {
    olm::CMutexLockUtil lock(&m_mutex);
    Store(m_info.http_post_domain, domain);
}

void CHistoryInfoCache::CacheInstanceId(const std::string& id) {
    olm::CMutexLockUtil lock(&m_mutex);
    Store(m_info.instance_id, id);
}

int64_t CHistoryInfoCache::GetUuidRequestFailTimeWithUpdate2() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_info.fail_time_with_update2;
}

int64_t CHistoryInfoCache::GetUuidRequestSuccessTimeWithUpdate2() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_info.success_time_with_update2;
}

int64_t CHistoryInfoCache::GetRequestMetaServerSuccessTime() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_info.meta_server_success_time;
}

int64_t CHistoryInfoCache::GetRequestMetaServerFailTime() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_info.meta_server_fail_time;
}

void CHistoryInfoCache::SetRequestMetaServerResultTime(bool success) {
    const int64_t now = NowSeconds();
    olm::CMutexLockUtil lock(&m_mutex);
    (success ? m_info.meta_server_success_time : m_info.meta_server_fail_time) = now;
    m_bChanged = true; // a new result, even within the same second
    SaveCacheLocked();
}

void CHistoryInfoCache::CheckAndSetUuidRequestResultWithUpdate2(const std::string& domain,
                                                                bool success) {
    // Checked before m_mutex is taken: IsUpdate2Host uses the configuration's own lock, and this
    // way the two locks are never held together here. Without a configuration object nothing is
    // stamped.
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    if (config == nullptr || !config->IsUpdate2Host(domain)) {
        return;
    }
    const int64_t now = NowSeconds();
    olm::CMutexLockUtil lock(&m_mutex);
    (success ? m_info.success_time_with_update2 : m_info.fail_time_with_update2) = now;
    m_bChanged = true;
    SaveCacheLocked();
}
