/*
 * Keeps the last tick under a lock: GetClock refreshes and returns it, Update replaces it until
 * the next GetClock, and GetOsClock bypasses it.
 */
#include "olm/GetTickClock.h"

#include "olm/Clock.h"

namespace olm {

CGetTickClock::CGetTickClock() : m_nTick(Clock().TickMs()) {}

int64_t CGetTickClock::GetClock() {
    CWriteLockUtil lock(&m_lock);
    m_nTick = Clock().TickMs();
    return m_nTick;
}

void CGetTickClock::Update(int64_t tick) {
    CWriteLockUtil lock(&m_lock);
    m_nTick = tick;
}

int64_t CGetTickClock::GetOsClock() {
    return Clock().MonotonicMs();
}

} // namespace olm
