#pragma once

#include <cstdint>
#include <string>

#include "common/Singleton.h"
#include "config/HistoryInfoParser.h"
#include "olm/MutexUtil.h"

// What the module learned on its last run (TCP server, HTTP domains, instance id,
// cache mode, request times), kept in "<client dir>/info_cache.json" so a restart
// can connect and identify itself quickly. The HTTP domains and the instance id
// are served only until the first connection attempt has finished.
//
// Thread-safe: the network thread, the timers and the identity code all use it,
// so every member and every file access is behind one lock.
class CHistoryInfoCache : public CSingleton<CHistoryInfoCache> {
  public:
    // Reads "<client dir>/info_cache.json".
    CHistoryInfoCache();
    // Reads the given file (tests use a temp dir).
    explicit CHistoryInfoCache(const std::string& path);
    virtual ~CHistoryInfoCache();
    CHistoryInfoCache(const CHistoryInfoCache&) = delete;
    CHistoryInfoCache& operator=(const CHistoryInfoCache&) = delete;

    static std::string DefaultCachePath();
    std::string GetCachePath() const { return m_strPath; }

    // Loads the file into the members; false (members kept) when it is missing,
    // empty, too large or not a JSON object.
    bool ReadCache();
    // Writes every persisted member (mode 0600, atomically). While the file on
    // disk could not be read, nothing is written until a value has changed, so
    // an unreadable file is not replaced by defaults merely because the module
    // started; the first save after something new was learned replaces it.
    bool SaveCache();

    bool IsFirstLogin();
    // Marks the first connection attempt done and saves (on every call).
    bool SetFirstLoginFlag();

    bool IsForceToUseCache();      // bit 0 of the cache mode
    bool IsNotRequestMetaServer(); // bit 1 of the cache mode
    // Stores and saves a changed mode; an equal mode writes nothing.
    void SetForceToUseCacheFlag(int64_t mode);

    // False (outputs untouched) when either value is empty.
    bool GetTcpDomain(std::string& domain, std::string& address);
    void CacheTcpDomain(const std::string& domain, const std::string& address);

    // "" once the first login is done.
    std::string GetHttpGetDomain();
    std::string GetHttpPostDomain();
    std::string GetInstanceId();
    void CacheHttpGetDomain(std::string domain);
    void CacheHttpPostDomain(std::string domain);
    void CacheInstanceId(const std::string& id);

    int64_t GetUuidRequestFailTimeWithUpdate2();
    int64_t GetUuidRequestSuccessTimeWithUpdate2();
    int64_t GetRequestMetaServerSuccessTime();
    int64_t GetRequestMetaServerFailTime();
    // Stamps the success or failure time with now and saves.
    void SetRequestMetaServerResultTime(bool success);
    // Only for the update2 host (exact match; see CNetWorkConfig::IsUpdate2Host):
    // stamps the success or failure time with now and saves.
    void CheckAndSetUuidRequestResultWithUpdate2(const std::string& domain, bool success);

  private:
    bool ReadCacheLocked() REQUIRES(m_mutex);
    bool SaveCacheLocked() REQUIRES(m_mutex);
    // Stores `value` into `member`; marks the cache changed when it differs.
    template <class T> void Store(T& member, const T& value) REQUIRES(m_mutex);
    static int64_t NowSeconds();

    olm::CMutexUtil m_mutex;
    const std::string m_strPath;
    stHistoryInfo m_info GUARDED_BY(m_mutex);
    bool m_bFirstLoginDone GUARDED_BY(m_mutex) = false;
    // The file exists but could not be read; it is kept until m_bChanged.
    bool m_bFileUnreadable GUARDED_BY(m_mutex) = false;
    bool m_bChanged GUARDED_BY(m_mutex) = false;
};
