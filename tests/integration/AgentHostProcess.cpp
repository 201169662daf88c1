#include "integration/AgentHostProcess.h"

#include <sys/stat.h>

#include "support/WaitFor.h"

namespace tarvo_e2e {

using namespace std::chrono_literals;

// m_strAppDir is built from the member and not from the parameter, which has been moved from by
// then. This relies on m_strRoot being declared first in the class.
CAgentHostProcess::CAgentHostProcess(std::string root)
    : m_strRoot(std::move(root)), m_strAppDir(m_strRoot + "/install/client/app") {}

// Every metadata service on a closed loopback port unless a test names its own
// (a key given again later wins), so no lookup of an installation under test
// leaves the machine.
const char* const kNoRemoteMetadata = "meta_server_addr=127.0.0.1:9\n"
                                      "meta_host_huawei=127.0.0.1:9\n"
                                      "meta_host_aws=127.0.0.1:9\n"
                                      "meta_host_azure=127.0.0.1:9\n"
                                      "meta_host_tencent=127.0.0.1:9\n"
                                      "meta_host_volcengine=127.0.0.1:9\n"
                                      "meta_host_google=127.0.0.1:9\n";

bool CAgentHostProcess::LayOut(const stSettings& settings) const {
    const std::string config = "t_srv_domain=127.0.0.1\n"
                               "t_srv_port=" +
                               std::to_string(settings.nServerPort) +
                               "\n"
                               "network_loop_time=" +
                               std::to_string(settings.nLoopTimeMs) +
                               "\n"
                               "verify_uuid=" +
                               (settings.bVerifyUuid ? "1" : "0") +
                               "\n"
                               "new_mode=" +
                               (settings.bNewMode ? "1" : "0") +
                               "\n"
                               "server_public_key=" +
                               settings.strServerPublicKey + "\n" + kNoRemoteMetadata +
                               settings.strExtraConfig;
    return tarvo_test::WriteFile(m_strAppDir + "/conf/network_config", config) &&
           tarvo_test::WriteFile(m_strAppDir + "/conf/agent_config", settings.strAgentConfig) &&
           tarvo_test::WriteFile(m_strRoot + "/install/globalcfg/.keep", "") &&
           tarvo_test::WriteFile(m_strRoot + "/install/tarvo_update/.keep", "") &&
           tarvo_test::WriteFile(CgroupProcsPath(), "");
}

bool CAgentHostProcess::Start(const stSettings& settings) {
    if (!LayOut(settings) ||
        !m_process.Start({Bin("tarvo-host"), "--app-dir", m_strAppDir, "--foreground"},
                         m_strRoot + "/host.out", m_strRoot + "/host.err",
                         {"TARVO_UPDATER_CGROUP_PROCS_FOR_TEST=" + CgroupProcsPath()})) {
        return false;
    }
    const std::string socket = m_strAppDir + "/run/ipc.sock";
    return tarvo_test::WaitFor(
        [&] {
            struct stat st {};
            return stat(socket.c_str(), &st) == 0;
        },
        20s, 10ms);
}

std::string CAgentHostProcess::NetworkLog() const {
    return tarvo_test::ReadFile(m_strAppDir + "/log/network.log");
}

std::string CAgentHostProcess::Log() const {
    return tarvo_test::ReadFile(m_strRoot + "/host.err");
}

int CAgentHostProcess::IpcSend(const std::string& name, const std::string& type,
                               const std::string& data) const {
    return RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_strAppDir, "send", "--name", name, "--type",
                     type, "--data", data},
                    m_strRoot + "/send.out", m_strRoot + "/send.err");
}

} // namespace tarvo_e2e
