/*
 * Maps each owner and timer id to the service that runs the timer, so that a kill goes to that
 * service. Take and TakeAll only hand out service pointers; their callers in CTimerEvent call Kill
 * after the registry lock is released, while Start calls into the service with it held.
 */
#include "timer/TimerRegistry.h"

namespace olm {

CTimerRegistry& CTimerRegistry::Instance() {
    // Never destroyed: timer owners may be destroyed by static destructors.
    static CTimerRegistry* registry = new CTimerRegistry;
    return *registry;
}

unsigned long CTimerRegistry::Start(CTimerEvent* owner, unsigned long periodMs) {
    CMutexLockUtil lock(&m_mutex);
    // Looked up under the lock: if the service is swapped meanwhile, ForgetService waits until
    // this entry is recorded and then drops it.
    ITimerService& service = TimerService();
    const unsigned long id = service.Start(owner, periodMs);
    if (id != 0) {
        m_timers[Key(owner, id)] = &service;
    }
    return id;
}

ITimerService* CTimerRegistry::Take(CTimerEvent* owner, unsigned long id) {
    CMutexLockUtil lock(&m_mutex);
    auto it = m_timers.find(Key(owner, id));
    if (it == m_timers.end()) {
        return nullptr;
    }
    return it->second;
}

std::vector<std::pair<unsigned long, ITimerService*>> CTimerRegistry::TakeAll(CTimerEvent* owner) {
    CMutexLockUtil lock(&m_mutex);
    std::vector<std::pair<unsigned long, ITimerService*>> taken;
    // Keys sort by owner, then id, and id 0 is never recorded, so this lands on the owner's first
    // entry.
    auto it = m_timers.lower_bound(Key(owner, 0));
    while (it != m_timers.end() && it->first.first == owner) {
        taken.emplace_back(it->first.second, it->second);
        it = m_timers.erase(it);
    }
    return taken;
}

void CTimerRegistry::ForgetService(ITimerService* service) {
    CMutexLockUtil lock(&m_mutex);
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        it = it->second == service ? m_timers.erase(it) : std::next(it);
    }
}

} // namespace olm
