#pragma once

#include <memory>
#include <mutex>

#include "common/Export.h"
#include "interface/MsgTransmitInterface.h"

// Holds the module's session object for the host (CSingleton<CMsgTransmitProxy>).
// It owns the object from InitProxy on and destroys it when the proxy goes
// (UninitNetWorkInterface drops the last reference).
class OLM_API CMsgTransmitProxy {
public:
    CMsgTransmitProxy() = default;
    virtual ~CMsgTransmitProxy();
    // Takes ownership; false when the pointer is null or an object is held already.
    virtual bool InitProxy(IMsgTransmitInterface* transmit);
    virtual IMsgTransmitInterface* GetTransmit();

    CMsgTransmitProxy(const CMsgTransmitProxy&) = delete;
    CMsgTransmitProxy& operator=(const CMsgTransmitProxy&) = delete;

private:
    std::mutex m_mutex;
    std::unique_ptr<IMsgTransmitInterface> m_transmit; // guarded by m_mutex
};

// The interface the proxy holds, or null.
OLM_API IMsgTransmitInterface* GetMsgTransmitInstance();
