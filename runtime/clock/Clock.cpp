#include "olm/Clock.h"

#include <atomic>

#include "clock/SystemClock.h"

namespace olm {
namespace {

std::atomic<IClock*> g_clockOverride{nullptr};

IClock& SystemClock() {
    // Never destroyed: threads may read the clock while the process exits.
    static IClock* clock = new CSystemClock;
    return *clock;
}

} // namespace

IClock& Clock() {
    IClock* installed = g_clockOverride.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : SystemClock();
}

void SetClockForTest(IClock* clock) {
    g_clockOverride.store(clock, std::memory_order_release);
}

} // namespace olm
