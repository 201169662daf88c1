#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Singleton.h"
#include "config/NetWorkConfigParser.h"
#include "olm/MutexUtil.h"
#include "olm/ReadWriteLockUtil.h"

// The module's network configuration: the values read once from
// "<app>/conf/network_config" plus three values learned at run time (identity IP,
// machine uuid, connected TCP domain). Thread-safe: the configuration values sit
// behind one reader-writer lock, identity IP and uuid behind a mutex each, and no
// operation holds two of them.
class CNetWorkConfig : public CSingleton<CNetWorkConfig> {
  public:
    CNetWorkConfig();
    virtual ~CNetWorkConfig();
    CNetWorkConfig(const CNetWorkConfig&) = delete;
    CNetWorkConfig& operator=(const CNetWorkConfig&) = delete;

    // "<application dir>/conf/network_config".
    static std::string DefaultConfigFilePath();
    // Why a file cannot be read ("No such file or directory", "Permission
    // denied", "not a regular file"), or "" when it can be opened.
    static std::string WhyUnreadable(const std::string& path);

    // Reads the file. False (nothing changed) when the path is empty, not a file
    // or unreadable. The file read successfully is the one SetEnableHttps rewrites.
    bool ParseNetWorkConfig(const std::string& path);

    bool GetNetWorkLoopTime(int32_t& ms);
    bool GetTcpSrvPort(int32_t& port);
    bool IsVerifyUuid();
    bool IsUseNewMode();
    bool IsEnableHttps();
    // Sets the flag and rewrites the file's "https_enable" line; always true.
    bool SetEnableHttps(bool enable);

    std::string GetDefaultOrvRootDomain();
    std::string GetCurrentConnectedTcpDomain();
    void SetCurrentConnectedTcpDomain(std::string domain);
    // False, output untouched, while the list is empty.
    bool GetTcpSrvDomainFromNetworkConfig(std::vector<std::string>& list);
    bool GetHttpSrvDomainFromNetworkConfig(std::vector<std::string>& list);

    // True when the stored value is non-empty; the value is copied out either way.
    bool GetIdentityIp(std::string& ip);
    void SetIdentityIp(const std::string& ip);
    bool GetMachineUuid(std::string& uuid);
    void SetMachineUuid(const std::string& uuid);

    // Deployment settings from the same file (defaults until a file is read).
    std::string GetDefaultKey();
    // The default key of the process's configuration, or the setting's default
    // when there is none.
    static std::string CurrentDefaultKey();
    // Absolute; a relative setting is taken from the application directory.
    std::string GetServerPublicKeyPath();
    std::string GetMetaServerAddr();
    std::string GetUpdateHost();
    std::string GetUpdate2Host();
    std::string GetUpdateHostPrefix();
    std::string GetCdnMarker();
    bool IsIdentityHttps();
    // The TCP session's TLS: on or off, the roots file (absolute) and the name
    // configured to verify (empty: the domain connected to).
    bool IsServerTls();
    std::string GetServerTlsCaPath();
    std::string GetServerTlsName();
    int64_t GetVerifyDomainPeriodMs();
    // The send spool's size in MiB (0 = off) and its age limit in hours.
    int64_t GetSpoolMb();
    int64_t GetSpoolMaxAgeHours();
    // Trusted dmidecode digests, lower-case, at most three, in order.
    std::vector<std::string> GetDmidecodeMd5List();
    // host[:port] of a vendor's instance metadata service ("huawei", "aws",
    // "azure", "tencent", "volcengine", "google"); "" for an unknown vendor.
    std::string GetMetaHost(const std::string& vendor);

    // The comparisons other parts make against the settings. An empty setting
    // matches nothing.
    bool IsCdnDomain(const std::string& domain);   // contains the CDN marker
    bool IsUpdate2Host(const std::string& domain); // exactly the update2 host

    // The file SetEnableHttps rewrites: the one last read, else the default path.
    std::string GetConfigFilePath();

  private:
    void ApplyParsedValues(const stNetWorkConfigValues& values, const std::string& path);
    void PublishDefaultDomains(const std::vector<std::string>& tcp,
                               const std::vector<std::string>& http);
    void RewriteHttpsLine(bool enable);

    olm::CReadWriteLockUtil m_configLock;
    std::vector<std::string> m_vecTcpSrvDomain GUARDED_BY(m_configLock);
    std::vector<std::string> m_vecHttpSrvDomain GUARDED_BY(m_configLock);
    std::string m_strDefaultOrvRootDomain GUARDED_BY(m_configLock);
    std::string m_strCurTcpDomain GUARDED_BY(m_configLock);
    int32_t m_nNetWorkLoopTime GUARDED_BY(m_configLock) = 100;
    int32_t m_nTcpSrvPort GUARDED_BY(m_configLock) = 80;
    bool m_bVerifyUuid GUARDED_BY(m_configLock) = false;
    bool m_bUseNewMode GUARDED_BY(m_configLock) = true;
    bool m_bEnableHttps GUARDED_BY(m_configLock) = true;
    stNetWorkSettings m_settings GUARDED_BY(m_configLock);
    std::string m_strConfigFilePath GUARDED_BY(m_configLock);

    olm::CMutexUtil m_identityIpLock;
    std::string m_strIdentityIp GUARDED_BY(m_identityIpLock);

    olm::CMutexUtil m_machineUuidLock;
    std::string m_strMachineUuid GUARDED_BY(m_machineUuidLock);
};

// The module's network configuration, or null while there is none.
CNetWorkConfig* NetConfig();
// True when the configuration exists and asks for the new frame mode.
bool IsNewMode();
