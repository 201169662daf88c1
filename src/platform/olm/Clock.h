#pragma once

#include <cstdint>

#include "common/Export.h"

namespace olm {

// The one seam for time. Production code reads every clock through Clock();
// tests install a manual clock and move it forward explicitly.
class OLM_API IClock {
  public:
    virtual ~IClock() = default;
    // Wall clock, milliseconds since the epoch.
    virtual int64_t WallMs() = 0;
    // The agent's tick clock in milliseconds (monotonic, arbitrary origin).
    virtual int64_t TickMs() = 0;
    // The operating system's monotonic clock in milliseconds.
    virtual int64_t MonotonicMs() = 0;
};

OLM_API IClock& Clock();
// Replaces the clock; nullptr restores the system clock. The caller keeps
// ownership and must restore before the clock is destroyed.
OLM_API void SetClockForTest(IClock* clock);

} // namespace olm
