#pragma once

#include <cstdint>
#include <vector>

#include "common/Export.h"
#include "olm/MutexUtil.h"
#include "olm/PlainMutexUtil.h"

class OLM_API IOnlineClientConfNotify {
  public:
    virtual ~IOnlineClientConfNotify() = default;
    virtual void OnUpdate() = 0;
};

// Online client configuration (CSingleton<COnlineClientConf>). The host sets
// the values from agent_config and notifies the receivers when they change.
class OLM_API COnlineClientConf {
  public:
    virtual ~COnlineClientConf() = default;
    virtual void AddNotify(IOnlineClientConfNotify* notify);
    // Returns only when no OnUpdate of that receiver runs on another thread.
    virtual void RemoveNotify(IOnlineClientConfNotify* notify);
    // max(1, base * queue-size ratio).
    virtual long CalcMaxCountWithQueueSizeRatio(long base);
    virtual bool IsHeavyModeEnabled();
    // Bit 0: disable the HTTP certificate.
    virtual uint64_t GetCertSwitch();
    // Bit 0: force the use of the history cache; bit 1: do not query the metadata service.
    virtual uint64_t GetCacheMode();

    // The host sets the values and then notifies. A ratio that is not positive
    // is taken as 1.
    void SetValues(double queueSizeRatio, bool heavyMode, uint64_t certSwitch, uint64_t cacheMode);
    // Calls OnUpdate of every registered receiver, with the value lock not held.
    void NotifyAll();

  private:
    olm::CPlainMutexUtil m_mutex;
    double m_ratio GUARDED_BY(m_mutex) = 1.0;
    bool m_heavy GUARDED_BY(m_mutex) = false;
    uint64_t m_certSwitch GUARDED_BY(m_mutex) = 0;
    uint64_t m_cacheMode GUARDED_BY(m_mutex) = 0;
    // Held while notifying; re-entrant so a receiver may unregister from OnUpdate.
    olm::CMutexUtil m_notifyMutex;
    std::vector<IOnlineClientConfNotify*> m_notify GUARDED_BY(m_notifyMutex);
};
