#include "host/MsgTransmitProxy.h"

#include "common/Singleton.h"

CMsgTransmitProxy::~CMsgTransmitProxy() {
    // Destroy the session object outside the lock: its teardown may call back
    // into GetMsgTransmitInstance from other threads until they are stopped.
    std::unique_ptr<IMsgTransmitInterface> doomed;
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        doomed = std::move(m_transmit);
    }
}

bool CMsgTransmitProxy::InitProxy(IMsgTransmitInterface* transmit) {
    if (transmit == nullptr) {
        return false;
    }
    olm::CPlainMutexLockUtil lock(&m_mutex);
    if (m_transmit) {
        return false;
    }
    m_transmit.reset(transmit);
    return true;
}

IMsgTransmitInterface* CMsgTransmitProxy::GetTransmit() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_transmit.get();
}

IMsgTransmitInterface* GetMsgTransmitInstance() {
    CMsgTransmitProxy* proxy = CSingleton<CMsgTransmitProxy>::GetInstance();
    return proxy ? proxy->GetTransmit() : nullptr;
}
