#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tarvo_e2e {

// tarvo-host with the module in an installation laid out under `root`
// (install/client/app, with install/globalcfg and install/tarvo_update beside),
// whose network_config points at a server on 127.0.0.1.
class CAgentHostProcess {
  public:
    struct stSettings {
        int nServerPort = 0;
        std::string strServerPublicKey;
        bool bNewMode = false;
        int nLoopTimeMs = 20;
        std::string strAgentConfig = "machine_name=e2e-host\n"; // DIR/conf/agent_config
        bool bVerifyUuid = false;
        std::string strExtraConfig; // more network_config lines
    };

    explicit CAgentHostProcess(std::string root);

    // Lays out the installation, starts the host and waits (bounded) for its IPC socket.
    bool Start(const stSettings& settings);
    int Stop() { return m_process.Stop(); }
    bool Running() { return m_process.Running(); }
    pid_t Pid() const { return m_process.Pid(); }

    const std::string& AppDir() const { return m_strAppDir; }
    // The file an updater the host starts joins instead of the machine's cgroup.
    std::string CgroupProcsPath() const { return m_strRoot + "/cgroup.procs"; }
    // DIR/log/network.log and the host's standard error, for checks and failure messages.
    std::string NetworkLog() const;
    std::string Log() const;

    // `tarvo-ipc send` as local client `name`; its exit code.
    int IpcSend(const std::string& name, const std::string& type, const std::string& data) const;

  private:
    bool LayOut(const stSettings& settings) const;

    std::string m_strRoot;
    std::string m_strAppDir;
    CChildProcess m_process;
};

} // namespace tarvo_e2e
