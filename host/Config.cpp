/*
 * Answers the process's questions about its settings from three layers of text values: those set
 * at run time, those read from conf/agent_config, and facts about the host taken at construction.
 * Load fills the file layer, and the named getters mostly go through GetText or GetValue, which
 * search the layers in that order. The identity address, machine uuid and session port are
 * separate fields that hold whatever was last set. One mutex guards the changing state, and
 * getters hand out copies, so callers on different threads need no lock of their own.
 */
#include "host/Config.h"

#include "SystemFacts.h"
#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"

#ifndef TARVO_VERSION
#define TARVO_VERSION "0.0.0"
#endif

namespace {

constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The file's text; false with the reason when it is missing, not a regular
// file or larger than the bound (the reason is then empty).
bool ReadConfigFile(const std::string& path, std::string& text, std::string& why) {
    if (olm::CFileUtil::ReadFullFile(path, text, kMaxConfigBytes)) {
        return true;
    }
    why = olm::CFileUtil::WhyUnreadable(path);
    return false;
}

// What was read, for the operator.
void LogLoaded(const std::string& path, const AgentConfig& values) {
    // Each pair ends in ", ", so the format string can put queue_size_ratio straight after %s: a
    // text a=1 logs as "a 1, queue_size_ratio ...", and no texts leave no stray comma.
    std::string texts;
    for (const auto& [key, value] : values.texts) {
        texts += key + " " + value + ", ";
    }
    OLM_LOG(4, "Config",
            "agent_config %s : %squeue_size_ratio %g, heavy_mode %d, cert_switch %llu, "
            "cache_mode %llu",
            path.c_str(), olm::CStringUtil::EscapeForLog(texts).c_str(), values.queueSizeRatio,
            values.heavyMode, static_cast<unsigned long long>(values.certSwitch),
            static_cast<unsigned long long>(values.cacheMode));
}

} // namespace

// Taken once: a host renamed later keeps its old machine_name here until SetValue or the file
// overrides it.
CConfig::CConfig() {
    m_systemTexts["client_version"] = TARVO_VERSION;
    m_systemTexts["machine_name"] = SystemFacts::HostName();
    m_systemTexts["sys_info"] = SystemFacts::OsDescription();
}

bool CConfig::Load(const std::string& appDir) {
    const std::string path = appDir + "/conf/agent_config";
    std::string text;
    AgentConfig parsed;
    std::vector<std::string> badKeys, mistakes;
    bool ok = true;
    std::string why;
    const bool read = ReadConfigFile(path, text, why);
    if (!read && !why.empty()) {
        OLM_LOG(4, "Config", "agent_config not readable (%s), using defaults: %s", why.c_str(),
                path.c_str());
        // parsed is still untouched here, so the defaults get stored.
        ok = false;
    } else if (!read || !ParseAgentConfig(text, parsed, badKeys, &mistakes)) {
        OLM_LOG(3, "Config", "agent_config malformed, using defaults: %s", path.c_str());
        // A failed parse may have filled some fields already; starting afresh keeps half-read
        // settings out. An oversized file also lands here, without being parsed.
        parsed = AgentConfig();
        ok = false;
    }
    for (const std::string& mistake : mistakes) {
        OLM_LOG(3, "Config", "%s", olm::CStringUtil::EscapeForLog(mistake).c_str());
    }
    if (ok) {
        LogLoaded(path, parsed);
    }
    // Locked only now, so getters never wait for the disk or the parser. The store also happens on
    // failure: a failed reload replaces earlier file values with defaults, while values from
    // SetValue stay.
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_file = parsed;
    return ok;
}

// An empty value counts as missing, and out is overwritten even when the result is false.
bool CConfig::GetText(const std::string& key, std::string& out) {
    out = GetValue(key);
    return !out.empty();
}

std::string CConfig::GetValue(const std::string& key) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    // The first layer holding the key wins, even with an empty value: after
    // SetValue("update_name", "") a name in the file stays hidden and GetUpdateName returns false.
    for (const auto* source : {&m_set, &m_file.texts, &m_systemTexts}) {
        auto it = source->find(key);
        if (it != source->end()) {
            return it->second;
        }
    }
    return std::string();
}

void CConfig::SetValue(const std::string& key, const std::string& value) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_set[key] = value;
}

bool CConfig::GetClientVersion(std::string& out) {
    return GetText("client_version", out);
}
bool CConfig::GetUpdateVersion(std::string& out) {
    return GetText("update_version", out);
}
bool CConfig::GetUpdateName(std::string& out) {
    return GetText("update_name", out);
}
bool CConfig::GetUpdateFilePath(std::string& out) {
    return GetText("update_file", out);
}
bool CConfig::GetMachineName(std::string& out) {
    return GetText("machine_name", out);
}
bool CConfig::GetSysInfo(std::string& out) {
    return GetText("sys_info", out);
}

// Asks the system afresh on each call, so address changes show up; no member is touched, hence no
// lock.
bool CConfig::GetLocalIpList(std::vector<std::string>& out, int max) {
    out = SystemFacts::LocalIpv4(max);
    return !out.empty();
}

bool CConfig::GetIdentityIp(std::string& out) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    out = m_identityIp;
    return !out.empty();
}

void CConfig::SetIdentityIp(const std::string& ip) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_identityIp = ip;
}

void CConfig::SetMachineUuid(const std::string& uuid) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_machineUuid = uuid;
}

std::string CConfig::GetMachineUuid() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_machineUuid;
}

int CConfig::GetCurrentTcpSessionPort() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_tcpSessionPort;
}

void CConfig::SetCurrentTcpSessionPort(int port) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_tcpSessionPort = port;
}

// The file layer only: values given to SetValue do not appear in this copy.
AgentConfig CConfig::GetAgentConfig() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_file;
}

// The result speaks for the version alone; config and configMd5 may come back empty with true.
bool CConfig::GetSelfGuardInfo(std::string& version, std::string& config, std::string& configMd5) {
    GetText("self_guard_config", config);
    GetText("self_guard_config_md5", configMd5);
    return GetText("self_guard_version", version);
}

bool CConfig::SelfGuardDriverIsEnable() {
    const std::string value = GetValue("self_guard_enable");
    // The match is exact, so "On", "TRUE" or a missing setting means disabled.
    return value == "1" || value == "true" || value == "yes" || value == "on";
}
// 1: the kernel-module driver ("ko"), 0: the eBPF one.
int CConfig::SelfGuardDriverMode() {
    return GetValue("self_guard_mode") == "ko" ? 1 : 0;
}
std::string CConfig::GetPythonLoaderVersion() {
    return GetValue("python_loader_version");
}
std::string CConfig::GetVexaAgentName() {
    return GetValue("vexa_agent_name");
}
bool CConfig::GetVexaConfigMd5(std::string& out) {
    return GetText("vexa_config_md5", out);
}
bool CConfig::GetVexaRuleConfigMd5(std::string& out) {
    return GetText("vexa_rule_config_md5", out);
}
