#pragma once

#include "olm/Clock.h"

namespace olm {

// The operating system's clocks: CLOCK_REALTIME for the wall clock, CLOCK_MONOTONIC
// for both the tick clock and the monotonic clock.
class CSystemClock : public IClock {
  public:
    // IClock
    int64_t WallMs() override;
    int64_t TickMs() override;
    int64_t MonotonicMs() override;
};

} // namespace olm
