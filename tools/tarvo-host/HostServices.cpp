/*
 * Creates the service singletons and runs the local IPC socket. Acquire adds a release function to
 * m_releases for each instance, and Release walks that list from the back. Start has to come
 * before ServeIpc, which looks up the CIpc instance made there. The destructor repeats the stop
 * and the release, so a caller that returns early needs no teardown of its own.
 */
#include "HostServices.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/Singleton.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "host/Ipc.h"
#include "host/Monitor.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/SessionStatus.h"
#include "host/Uuid.h"
#include "olm/GetTickClock.h"
#include "olm/HttpUtil.h"
#include "olm/TarvoPathInfo.h"

CHostServices::~CHostServices() {
    StopIpc();
    Release();
}

template <class T> T* CHostServices::Acquire() {
    T* instance = CSingleton<T>::NewInstance();
    // A plain function pointer hides T, so one vector can hold the release of every type.
    m_releases.push_back(&CSingleton<T>::RemoveInstance);
    return instance;
}

void CHostServices::Start(const std::string& appDir) {
    CConfig* config = Acquire<CConfig>();
    config->Load(appDir);
    Acquire<CGlobalDomainConfig>();
    Acquire<CMonitor>();
    Acquire<CMtIntf>();
    Acquire<CSessionStatus>();
    const AgentConfig values = config->GetAgentConfig();
    Acquire<COnlineClientConf>()->SetValues(values.queueSizeRatio, values.heavyMode,
                                            values.certSwitch, values.cacheMode);
    Acquire<CUuid>();
    Acquire<olm::CGetTickClock>();
    Acquire<olm::CTarvoPathInfo>();
    Acquire<olm::CHttpUtil>();
    Acquire<CIpc>();
}

bool CHostServices::ServeIpc(const std::string& appDir, std::string& error) {
    CIpc* ipc = CSingleton<CIpc>::GetInstance();
    const std::string runDir = appDir + "/run";
    // EEXIST is accepted because the directory may already be there, for instance from an earlier
    // run.
    if (ipc == nullptr || (::mkdir(runDir.c_str(), 0700) != 0 && errno != EEXIST)) {
        error = "cannot create " + runDir;
        return false;
    }
    const std::string socketPath = runDir + "/ipc.sock";
    if (!ipc->StartServer(socketPath)) {
        error = "cannot serve local IPC on " + socketPath;
        return false;
    }
    return true;
}

void CHostServices::StopIpc() {
    // The destructor may come here after Release, when the instance can be gone, hence the null
    // test.
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->StopServer();
    }
}

void CHostServices::Release() {
    while (!m_releases.empty()) {
        m_releases.back()();
        m_releases.pop_back();
    }
}
