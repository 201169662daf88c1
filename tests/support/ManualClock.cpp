/*
 * Shifts three atomics one after another, so a concurrent reader may see wall time moved before
 * tick time.
 */
#include "support/ManualClock.h"

namespace tarvo_test {

void ManualClock::Advance(int64_t ms) {
    m_wallMs.fetch_add(ms);
    m_tickMs.fetch_add(ms);
    m_monotonicMs.fetch_add(ms);
}

ScopedClock::ScopedClock(olm::IClock& clock) {
    olm::SetClockForTest(&clock);
}

ScopedClock::~ScopedClock() {
    olm::SetClockForTest(nullptr);
}

} // namespace tarvo_test
