#include "support/CountingTimerService.h"

namespace tarvo_test {

unsigned long CountingTimerService::Start(olm::CTimerEvent* owner, unsigned long periodMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<Relay>& relay = m_relays[owner];
    if (!relay) {
        relay = std::make_unique<Relay>(*this, owner);
    }
    // The lock stays held: a callback that fires at once waits to be counted
    // until its timer is known.
    const unsigned long id = m_inner.Start(relay.get(), periodMs);
    if (id != 0) {
        m_timers[id] = {owner, periodMs, 0};
    }
    return id;
}

void CountingTimerService::Kill(unsigned long id) {
    m_inner.Kill(id); // without the lock: it may wait for a callback that counts
}

unsigned long CountingTimerService::Returned(unsigned long id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    return it == m_timers.end() ? 0 : it->second.returned;
}

std::map<unsigned long, CountingTimerService::TimerInfo> CountingTimerService::Timers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers;
}

void CountingTimerService::Relay::timeEvent(unsigned long id) {
    m_owner->timeEvent(id);
    std::lock_guard<std::mutex> lock(m_service.m_mutex);
    ++m_service.m_timers[id].returned;
}

} // namespace tarvo_test
