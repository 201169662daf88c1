// A stand-in network module for the tarvo-host tests. It hands the host a
// trivial transmit interface, echoes every local IPC message back to the local
// clients as "fake_module", and reports online-configuration changes the same
// way; "T_MSG_FAKE_CERT_PATH" is answered with the HTTP client's certificate
// path, and "T_MSG_FAKE_QUEUE" with the queue size the online configuration
// makes of 4000. Environment: TARVO_FAKE_MODULE_LOG (file that records start
// and teardown), TARVO_FAKE_MODULE_FAIL ("init" or "start"),
// TARVO_FAKE_MODULE_AGENT_CONFIG (text that Start writes to conf/agent_config,
// as an operator may while the host starts).
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/MsgTransmitProxy.h"
#include "host/OnlineClientConf.h"
#include "olm/HttpInstance.h"
#include "olm/ToolUtil.h"
#include "support/NullTransmit.h"

namespace {

const char* const kName = "fake_module";

void Record(const char* what) {
    if (const char* path = std::getenv("TARVO_FAKE_MODULE_LOG")) {
        std::ofstream(path, std::ios::app) << what << "\n";
    }
}

bool FailAt(const char* step) {
    const char* fail = std::getenv("TARVO_FAKE_MODULE_FAIL");
    return fail != nullptr && std::string(fail) == step;
}

class FakeTransmit : public tarvo_test::NullTransmit,
                     public CIpcClientPriIntf,
                     public IOnlineClientConfNotify {
  public:
    FakeTransmit() {
        if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
            ipc->RegVirtualClient(this);
            ipc->RegClientMsg(this, {}, {}, true, true);
        }
        if (COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance()) {
            conf->AddNotify(this);
        }
    }
    ~FakeTransmit() override {
        if (COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance()) {
            conf->RemoveNotify(this);
        }
        if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
            ipc->UnRegVirtualClient(this);
        }
        Record("destroyed");
    }

    // CIpcClientPriIntf
    IpcMsgResult IpcRecvMsg(const IpcMsgInfo& msg) override {
        CIpc* ipc = CSingleton<CIpc>::GetInstance();
        if (ipc == nullptr) {
            return IpcMsgResult::kRefused;
        }
        if (msg.strType == "T_MSG_FAKE_CERT_PATH") { // what the host set for the HTTP client
            ipc->SendIpcMsg(kName, msg.strType, olm::GetHttpInstance()->GetCertFilePath());
            return IpcMsgResult::kQueued;
        }
        if (msg.strType == "T_MSG_FAKE_QUEUE") {
            ipc->SendIpcMsg(kName, msg.strType, QueueSize());
            return IpcMsgResult::kQueued;
        }
        ipc->SendIpcMsg(kName, msg.strType, msg.strSender + ":" + msg.strData);
        return IpcMsgResult::kQueued;
    }

    // IOnlineClientConfNotify
    void OnUpdate() override {
        if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
            ipc->SendIpcMsg(kName, "T_MSG_FAKE_CONF", QueueSize());
        }
    }

    // IMsgTransmitInterface
    bool Start() override {
        Record("started");
        if (const char* text = std::getenv("TARVO_FAKE_MODULE_AGENT_CONFIG")) {
            std::ofstream(olm::CToolUtil::GetApplicationDirPath() + "/conf/agent_config") << text;
        }
        return !FailAt("start");
    }

  private:
    static std::string QueueSize() {
        COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance();
        return conf != nullptr ? std::to_string(conf->CalcMaxCountWithQueueSizeRatio(4000)) : "";
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) int InitNetWorkInterface() {
    CMsgTransmitProxy* proxy = CSingleton<CMsgTransmitProxy>::NewInstance();
    if (proxy == nullptr || FailAt("init")) {
        return 0;
    }
    auto* transmit = new FakeTransmit();
    if (!proxy->InitProxy(transmit)) {
        delete transmit;
        return 0;
    }
    return 1;
}

extern "C" __attribute__((visibility("default"))) void UninitNetWorkInterface() {
    CSingleton<CMsgTransmitProxy>::RemoveInstance();
}
