#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Export.h"
#include "host/AgentConfig.h"
#include "olm/PlainMutexUtil.h"

// The agent configuration (CSingleton<CConfig>): values from DIR/conf/agent_config,
// the system (host name, OS description, local IPv4 addresses) and the build.
// Every getter is thread-safe; the text getters return false when the value is empty.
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
    // Self-protection and application-protection facts for the merged plugin
    // heartbeat, from the agent_config keys self_guard_* , python_loader_version
    // and vexa_*; empty and false when not given.
    virtual bool GetSelfGuardInfo(std::string& version, std::string& config,
                                  std::string& configMd5);
    virtual bool SelfGuardDriverIsEnable();
    virtual int SelfGuardDriverMode();
    virtual std::string GetPythonLoaderVersion();
    virtual std::string GetVexaAgentName();
    virtual bool GetVexaConfigMd5(std::string& out);
    virtual bool GetVexaRuleConfigMd5(std::string& out);

    // The online-configuration values of agent_config (see COnlineClientConf).
    AgentConfig GetAgentConfig();

    // Values the host or a test sets directly. The agent_config key names reach
    // the matching values ("client_version", "machine_name", ...); other keys are
    // kept as they are.
    void SetValue(const std::string& key, const std::string& value);
    std::string GetValue(const std::string& key);

  private:
    bool GetText(const std::string& key, std::string& out);

    olm::CPlainMutexUtil m_mutex;
    std::map<std::string, std::string> m_systemTexts GUARDED_BY(m_mutex); // defaults
    AgentConfig m_file GUARDED_BY(m_mutex);                               // from agent_config
    std::map<std::string, std::string> m_set GUARDED_BY(m_mutex);         // SetValue
    std::string m_identityIp GUARDED_BY(m_mutex);
    std::string m_machineUuid GUARDED_BY(m_mutex);
    int m_tcpSessionPort GUARDED_BY(m_mutex) = 0;
};
