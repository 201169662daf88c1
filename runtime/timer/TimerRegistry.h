#pragma once

#include <map>
#include <utility>
#include <vector>

#include "olm/MutexUtil.h"
#include "olm/TimerEvent.h"

namespace olm {

// Which service runs each timer an object started, so that killTimer and the
// CTimerEvent destructor reach the right service even after a test swapped it.
class CTimerRegistry {
  public:
    static CTimerRegistry& Instance();

    // Starts the timer on the current service and records it. The registry lock
    // is held across Start so a callback that fires at once finds its id.
    unsigned long Start(CTimerEvent* owner, unsigned long periodMs);
    // The service that runs (owner, id), or nullptr. The entry stays until the
    // owner goes (TakeAll): a callback may still run after killing its own timer,
    // and a second kill from another thread must reach the service to wait for it.
    // An owner therefore keeps one entry per timer it started in its lifetime.
    ITimerService* Take(CTimerEvent* owner, unsigned long id);
    // Forgets every timer of `owner`, killed ones included; returns (id, service) pairs.
    std::vector<std::pair<unsigned long, ITimerService*>> TakeAll(CTimerEvent* owner);
    // A replaced service is about to go away: its timers are gone with it.
    void ForgetService(ITimerService* service);

  private:
    using Key = std::pair<CTimerEvent*, unsigned long>;
    CMutexUtil m_mutex;
    std::map<Key, ITimerService*> m_timers GUARDED_BY(m_mutex);
};

} // namespace olm
