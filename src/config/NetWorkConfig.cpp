#include "config/NetWorkConfig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"
#include "olm/UniqueFd.h"

namespace {

const char* const kLogSource = "NetWorkConfig";
// 0x6400000 is 104857600 bytes, the 100 MiB named in the failure message of ParseNetWorkConfig;
// the two have to change together.
const std::size_t kMaxConfigFileBytes = 0x6400000;
const std::size_t kDefaultKeyLength = 32;

// The separator depends on whether anything has been joined yet: "a" and "b" give "a|b", an empty
// list gives "".
std::string JoinDomains(const std::vector<std::string>& domains) {
    std::string joined;
    for (const std::string& domain : domains) {
        joined += (joined.empty() ? "" : "|") + domain;
    }
    return joined;
}

// What was read, for the operator; the key settings are never part of it.
void LogReadValues(const stNetWorkConfigValues& values, const std::string& path, int32_t port,
                   int32_t loopTime) {
    OLM_LOG(olm::OLM_LOG_INFO, kLogSource,
            "network_config %s : t_srv_domain %s, h_srv_domain %s, t_srv_port %d, "
            "network_loop_time %d, verify_uuid %d, new_mode %d, https_enable %d",
            path.c_str(),
            olm::CStringUtil::EscapeForLog(JoinDomains(values.tcp_srv_domain)).c_str(),
            olm::CStringUtil::EscapeForLog(JoinDomains(values.http_srv_domain)).c_str(), port,
            loopTime, values.verify_uuid, values.new_mode, values.https_enable);
}

// The rewritten file keeps the permissions it had.
mode_t FileModeOr(const std::string& path, mode_t fallback) {
    struct stat info {};
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644. The fallback applies when the file cannot be examined.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : fallback;
}

// Relative paths are taken from the application directory.
std::string FromApplicationDir(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    return olm::CToolUtil::GetApplicationDirPath() + "/" + path;
}

} // namespace

std::string CNetWorkConfig::WhyUnreadable(const std::string& path) {
    return olm::CFileUtil::WhyUnreadable(path);
}

CNetWorkConfig::CNetWorkConfig() = default;
CNetWorkConfig::~CNetWorkConfig() = default;

std::string CNetWorkConfig::DefaultConfigFilePath() {
    return olm::CToolUtil::GetApplicationDirPath() + "/conf/network_config";
}

bool CNetWorkConfig::ParseNetWorkConfig(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (!olm::CFileUtil::IsFile(path)) {
        OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "network_config %s: %s", path.c_str(),
                WhyUnreadable(path).c_str());
        return false;
    }
    std::string text;
    stNetWorkConfigValues values;
    if (!olm::CFileUtil::ReadFullFile(path, text, kMaxConfigFileBytes) ||
        !CNetWorkConfigParser::Parse(text, values)) {
        const std::string why = WhyUnreadable(path);
        OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "readConfig NetWorkConfigFilePath Fail: %s: %s",
                path.c_str(), why.empty() ? "larger than 100 MiB or not INI text" : why.c_str());
        return false;
    }
    for (const std::string& mistake : values.mistakes) {
        OLM_LOG(olm::OLM_LOG_WARN, kLogSource, "%s",
                olm::CStringUtil::EscapeForLog(mistake).c_str());
    }
    if (values.settings.default_key.size() != kDefaultKeyLength) {
        OLM_LOG(olm::OLM_LOG_WARN, kLogSource, "default_key is not %zu characters long",
                kDefaultKeyLength);
    }
    ApplyParsedValues(values, path);
    PublishDefaultDomains(values.tcp_srv_domain, values.http_srv_domain);
    int32_t port = 0, loopTime = 0;
    GetTcpSrvPort(port);
    GetNetWorkLoopTime(loopTime);
    LogReadValues(values, path, port, loopTime);
    return true;
}

void CNetWorkConfig::ApplyParsedValues(const stNetWorkConfigValues& values,
                                       const std::string& path) {
    olm::CWriteLockUtil lock(&m_configLock);
    // An invalid loop time or port keeps the value held so far, on a second parse the one from the
    // earlier file. The domain lists and switches below are replaced in any case, even by an empty
    // list.
    if (values.loop_time_valid) {
        m_nNetWorkLoopTime = values.network_loop_time;
    }
    if (values.port_valid) {
        m_nTcpSrvPort = values.t_srv_port;
    }
    m_vecTcpSrvDomain = values.tcp_srv_domain;
    m_vecHttpSrvDomain = values.http_srv_domain;
    std::string root;
    // Takes the prefix from the new values, since m_settings still holds the earlier ones at this
    // point. When no root domain is found, the previous one stays.
    if (CNetWorkConfigParser::FindRootDomain(m_vecHttpSrvDomain, values.settings.update_host_prefix,
                                             root)) {
        m_strDefaultOrvRootDomain = root;
    }
    m_bVerifyUuid = values.verify_uuid;
    m_bUseNewMode = values.new_mode;
    m_bEnableHttps = values.https_enable;
    m_settings = values.settings;
    // Recorded only for a file that parsed, so RewriteHttpsLine edits the file the settings came
    // from, not one that was refused.
    m_strConfigFilePath = path;
}

// The host's domain configuration may be absent (tests, early start).
void CNetWorkConfig::PublishDefaultDomains(const std::vector<std::string>& tcp,
                                           const std::vector<std::string>& http) {
    CGlobalDomainConfig* domains = CSingleton<CGlobalDomainConfig>::GetInstance();
    if (domains != nullptr) {
        domains->SetDefaultSrvDomain(tcp, http);
    }
}

// Returns true even before a file has been parsed; `ms` then receives the member's initial value.
bool CNetWorkConfig::GetNetWorkLoopTime(int32_t& ms) {
    olm::CReadLockUtil lock(&m_configLock);
    ms = m_nNetWorkLoopTime;
    return true;
}

bool CNetWorkConfig::GetTcpSrvPort(int32_t& port) {
    olm::CReadLockUtil lock(&m_configLock);
    port = m_nTcpSrvPort;
    return true;
}

bool CNetWorkConfig::IsVerifyUuid() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_bVerifyUuid;
}

bool CNetWorkConfig::IsUseNewMode() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_bUseNewMode;
}

bool CNetWorkConfig::IsEnableHttps() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_bEnableHttps;
}

// The switch takes effect in memory first and stays in effect when the file cannot be rewritten;
// that failure is only logged, so true says nothing about the disk. The inner block ends the write
// lock before RewriteHttpsLine, whose GetConfigFilePath asks for the same lock and would otherwise
// wait on its own thread.
bool CNetWorkConfig::SetEnableHttps(bool enable) {
    {
        olm::CWriteLockUtil lock(&m_configLock);
        m_bEnableHttps = enable;
    }
    RewriteHttpsLine(enable);
    return true;
}

// Runs outside every lock. The file is only replaced when it was read whole, so
// a read failure can never truncate it, and the replacement is atomic.
void CNetWorkConfig::RewriteHttpsLine(bool enable) {
    const std::string path = GetConfigFilePath();
    std::vector<std::string> lines;
    if (!olm::CFileUtil::ReadFileLineToList(path, lines, kMaxConfigFileBytes)) {
        OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "read %s fail, https_enable not saved",
                path.c_str());
        return;
    }
    const std::string content = CNetWorkConfigParser::ReplaceHttpsLine(lines, enable);
    // FileModeOr runs before the write begins, as its result is an argument, so it sees the old
    // file: a mode of 0644 is carried over, and 0600 is used only when stat fails.
    if (!olm::CFileUtil::WriteFileAtomic(path, content, FileModeOr(path, 0600))) {
        OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "write %s fail, https_enable not saved",
                path.c_str());
    }
}

std::string CNetWorkConfig::GetDefaultOrvRootDomain() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_strDefaultOrvRootDomain;
}

std::string CNetWorkConfig::GetCurrentConnectedTcpDomain() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_strCurTcpDomain;
}

void CNetWorkConfig::SetCurrentConnectedTcpDomain(std::string domain) {
    olm::CWriteLockUtil lock(&m_configLock);
    m_strCurTcpDomain = std::move(domain);
}

bool CNetWorkConfig::GetTcpSrvDomainFromNetworkConfig(std::vector<std::string>& list) {
    olm::CReadLockUtil lock(&m_configLock);
    // On false `list` is untouched, so whatever the caller put in it beforehand survives.
    if (m_vecTcpSrvDomain.empty()) {
        return false;
    }
    list = m_vecTcpSrvDomain;
    return true;
}

bool CNetWorkConfig::GetHttpSrvDomainFromNetworkConfig(std::vector<std::string>& list) {
    olm::CReadLockUtil lock(&m_configLock);
    if (m_vecHttpSrvDomain.empty()) {
        return false;
    }
    list = m_vecHttpSrvDomain;
    return true;
}

// Unlike the domain list getters, this overwrites the output even when it returns false: `ip` is
// then "".
bool CNetWorkConfig::GetIdentityIp(std::string& ip) {
    olm::CMutexLockUtil lock(&m_identityIpLock);
    ip = m_strIdentityIp;
    return !ip.empty();
}

// The inner block releases the mutex before the address goes to CConfig, so no host code runs
// while it is held. SetMachineUuid follows the same pattern.
void CNetWorkConfig::SetIdentityIp(const std::string& ip) {
    {
        olm::CMutexLockUtil lock(&m_identityIpLock);
        m_strIdentityIp = ip;
    }
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        config->SetIdentityIp(ip);
    }
}

bool CNetWorkConfig::GetMachineUuid(std::string& uuid) {
    olm::CMutexLockUtil lock(&m_machineUuidLock);
    uuid = m_strMachineUuid;
    return !uuid.empty();
}

void CNetWorkConfig::SetMachineUuid(const std::string& uuid) {
    {
        olm::CMutexLockUtil lock(&m_machineUuidLock);
        m_strMachineUuid = uuid;
    }
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        config->SetMachineUuid(uuid);
    }
}

std::string CNetWorkConfig::CurrentDefaultKey() {
    if (CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance()) {
        return config->GetDefaultKey();
    }
    // With no configuration object the key comes from default-constructed settings, so callers
    // need no null check of their own.
    return stNetWorkSettings().default_key;
}

std::string CNetWorkConfig::GetDefaultKey() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.default_key;
}

std::string CNetWorkConfig::GetServerPublicKeyPath() {
    std::string path;
    {
        olm::CReadLockUtil lock(&m_configLock);
        path = m_settings.server_public_key;
    }
    return FromApplicationDir(path);
}

bool CNetWorkConfig::IsServerTls() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.t_srv_tls;
}

std::string CNetWorkConfig::GetServerTlsCaPath() {
    std::string path;
    {
        olm::CReadLockUtil lock(&m_configLock);
        path = m_settings.t_srv_tls_ca;
    }
    return FromApplicationDir(path);
}

std::string CNetWorkConfig::GetServerTlsName() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.t_srv_tls_name;
}

std::string CNetWorkConfig::GetMetaServerAddr() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.meta_server_addr;
}

std::string CNetWorkConfig::GetUpdateHost() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.update_host;
}

std::string CNetWorkConfig::GetUpdate2Host() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.update2_host;
}

std::string CNetWorkConfig::GetUpdateHostPrefix() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.update_host_prefix;
}

std::string CNetWorkConfig::GetCdnMarker() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.cdn_marker;
}

bool CNetWorkConfig::IsIdentityHttps() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.identity_https;
}

int64_t CNetWorkConfig::GetVerifyDomainPeriodMs() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.verify_domain_period_ms;
}

int64_t CNetWorkConfig::GetSpoolMb() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.spool_mb;
}

int64_t CNetWorkConfig::GetSpoolMaxAgeHours() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.spool_max_age_hours;
}

// Returns a copy, so the caller can walk the list without the lock while another thread loads a
// new configuration.
std::vector<std::string> CNetWorkConfig::GetDmidecodeMd5List() {
    olm::CReadLockUtil lock(&m_configLock);
    return m_settings.dmidecode_md5;
}

// The vendor is lowered in a copy, so "AWS" and "aws" reach the same entry; this relies on
// lower-case keys in meta_hosts. The lookup uses find because operator[] would insert a missing
// vendor, a change to the map under a mere read lock.
std::string CNetWorkConfig::GetMetaHost(const std::string& vendor) {
    std::string key = vendor;
    olm::CStringUtil::stringToLower(key);
    olm::CReadLockUtil lock(&m_configLock);
    auto found = m_settings.meta_hosts.find(key);
    return found == m_settings.meta_hosts.end() ? std::string() : found->second;
}

bool CNetWorkConfig::IsCdnDomain(const std::string& domain) {
    const std::string marker = GetCdnMarker();
    // An empty text is a substring of any other, so an unset marker is ruled out first and then
    // matches no domain.
    return !marker.empty() && olm::CStringUtil::stringContains(domain, marker);
}

bool CNetWorkConfig::IsUpdate2Host(const std::string& domain) {
    const std::string host = GetUpdate2Host();
    // Without the first test an unset host would equal an empty domain. The comparison is exact,
    // so a domain with a port or in other letter case does not match, and CHistoryInfoCache then
    // stamps no time for it.
    return !host.empty() && domain == host;
}

// Until a file has parsed successfully this gives the default path, so SetEnableHttps then works
// on the default file. The inner block keeps the read lock off the directory lookup.
std::string CNetWorkConfig::GetConfigFilePath() {
    {
        olm::CReadLockUtil lock(&m_configLock);
        if (!m_strConfigFilePath.empty()) {
            return m_strConfigFilePath;
        }
    }
    return DefaultConfigFilePath();
}

CNetWorkConfig* NetConfig() {
    return CSingleton<CNetWorkConfig>::GetInstance();
}

bool IsNewMode() {
    CNetWorkConfig* config = NetConfig();
    return config != nullptr && config->IsUseNewMode();
}
