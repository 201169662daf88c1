// The module's two exported entry functions.
#include <memory>

#include "common/Singleton.h"
#include "host/MsgTransmitProxy.h"
#include "olm/LogMessage.h"
#include "session/NetWork.h"

#define TARVO_EXPORT extern "C" __attribute__((visibility("default")))

TARVO_EXPORT int InitNetWorkInterface() {
    try {
        CMsgTransmitProxy* proxy = CSingleton<CMsgTransmitProxy>::NewInstance();
        if (proxy == nullptr) {
            return 0;
        }
        auto network = std::make_unique<CNetWork>();
        // The proxy owns the session object once it has taken it.
        if (!proxy->InitProxy(network.get())) {
            return 0;
        }
        network.release();
        return 1;
    } catch (const std::exception& e) {
        OLM_LOG(2, "NetWork", "InitNetWorkInterface Fail : %s", e.what());
        return 0;
    }
}

TARVO_EXPORT void UninitNetWorkInterface() {
    CSingleton<CMsgTransmitProxy>::RemoveInstance();
}
