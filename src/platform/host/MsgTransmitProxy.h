#pragma once

#include <memory>

#include "common/Export.h"
#include "interface/MsgTransmitInterface.h"
#include "olm/PlainMutexUtil.h"

// Holds the module's session object for the host (CSingleton<CMsgTransmitProxy>).
// It owns the object from InitProxy on and destroys it when the proxy goes
// (UninitNetWorkInterface drops the last reference).
class OLM_API CMsgTransmitProxy {
  public:
    CMsgTransmitProxy() = default;
    virtual ~CMsgTransmitProxy();
    // Takes ownership. False when the pointer is null or an object is held
    // already; the caller then keeps (and must destroy) the refused object.
    virtual bool InitProxy(IMsgTransmitInterface* transmit);
    // The interface the proxy holds, or null.
    virtual IMsgTransmitInterface* GetTransmit();
    IMsgTransmitInterface* GetMsgTransmitInstance() { return GetTransmit(); }

    CMsgTransmitProxy(const CMsgTransmitProxy&) = delete;
    CMsgTransmitProxy& operator=(const CMsgTransmitProxy&) = delete;

  private:
    olm::CPlainMutexUtil m_mutex;
    std::unique_ptr<IMsgTransmitInterface> m_transmit GUARDED_BY(m_mutex);
};

// The interface the proxy singleton holds, or null (also when there is no proxy).
OLM_API IMsgTransmitInterface* GetMsgTransmitInstance();
