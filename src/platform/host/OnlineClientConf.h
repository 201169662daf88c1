#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/Export.h"

class OLM_API IOnlineClientConfNotify {
public:
    virtual ~IOnlineClientConfNotify() = default;
    virtual void OnUpdate() = 0;
};

// Online client configuration (CSingleton<COnlineClientConf>).
class OLM_API COnlineClientConf {
public:
    virtual ~COnlineClientConf() = default;
    virtual void AddNotify(IOnlineClientConfNotify* notify);
    virtual void RemoveNotify(IOnlineClientConfNotify* notify);
    // base scaled by the queue-size ratio (at least 1).
    virtual long CalcMaxCountWithQueueSizeRatio(long base);
    virtual bool IsHeavyModeEnabled();
    // Bit 0: disable the HTTP certificate.
    virtual uint64_t GetCertSwitch();
    // Bit 0: force the use of the history cache; bit 1: do not query the metadata service.
    virtual uint64_t GetCacheMode();

    // The host sets the values and then notifies.
    void SetValues(double queueSizeRatio, bool heavyMode, uint64_t certSwitch, uint64_t cacheMode);
    // Calls OnUpdate of every registered receiver (without holding the lock).
    void NotifyAll();

private:
    std::mutex m_mutex;
    std::vector<IOnlineClientConfNotify*> m_notify; // guarded by m_mutex
    double m_ratio = 1.0;                           // guarded by m_mutex
    bool m_heavy = false;                           // guarded by m_mutex
    uint64_t m_certSwitch = 0, m_cacheMode = 0;     // guarded by m_mutex
};
