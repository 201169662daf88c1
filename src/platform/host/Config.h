#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/Export.h"

// The agent configuration (CSingleton<CConfig>): values from DIR/conf/agent_config,
// the system (host name, OS description, local IPv4 addresses) and the build.
class OLM_API CConfig {
public:
    CConfig();
    virtual ~CConfig() = default;

    // Reads DIR/conf/agent_config; missing values come from the system. False
    // (defaults kept, one log line) when the file is missing or malformed.
    virtual bool Load(const std::string& appDir);

    virtual bool GetClientVersion(std::string& out);
    virtual bool GetUpdateVersion(std::string& out);
    virtual bool GetUpdateName(std::string& out);
    virtual bool GetUpdateFilePath(std::string& out);
    virtual bool GetMachineName(std::string& out);
    virtual bool GetSysInfo(std::string& out);
    // Local IPv4 addresses in interface order, loopback last, at most `max`.
    virtual bool GetLocalIpList(std::vector<std::string>& out, int max);
    virtual bool GetIdentityIp(std::string& out);
    virtual void SetIdentityIp(const std::string& ip);
    virtual void SetMachineUuid(const std::string& uuid);
    virtual std::string GetMachineUuid();
    virtual int GetCurrentTcpSessionPort();
    virtual void SetCurrentTcpSessionPort(int port);
    virtual bool GetSelfGuardInfo(std::string& name, std::string& version, std::string& status);
    virtual bool SelfGuardDriverIsEnable();
    virtual int SelfGuardDriverMode();
    virtual std::string GetPythonLoaderVersion();
    virtual std::string GetVexaAgentName();
    virtual bool GetVexaConfigMd5(std::string& out);
    virtual bool GetVexaRuleConfigMd5(std::string& out);

    // Values the host or a test sets directly.
    void SetValue(const std::string& key, const std::string& value);
    std::string GetValue(const std::string& key);

private:
    std::mutex m_mutex;
    std::string m_clientVersion, m_updateVersion, m_updateName, m_updateFile; // guarded by m_mutex
    std::string m_machineName, m_sysInfo, m_identityIp, m_machineUuid;       // guarded by m_mutex
    int m_tcpSessionPort = 0;                                                // guarded by m_mutex
    std::vector<std::pair<std::string, std::string>> m_extra;                // guarded by m_mutex
};
