#pragma once

#include <cstdint>

#include "common/Export.h"
#include "olm/ReadWriteLockUtil.h"

namespace olm {

// The agent's shared tick clock (milliseconds). The process-wide instance is
// reached through CSingleton<olm::CGetTickClock>. GetClock refreshes the value
// from the clock seam and Update stores one, both under the write lock (a read
// that refreshes is a write).
class OLM_API CGetTickClock {
  public:
    CGetTickClock();
    // The tick value, refreshed from the clock seam.
    int64_t GetClock();
    // Stores a new tick value (the runtime calls it; GetClock does too).
    void Update(int64_t tick);
    // The operating system's monotonic clock in milliseconds.
    static int64_t GetOsClock();

  private:
    CReadWriteLockUtil m_lock;
    int64_t m_nTick GUARDED_BY(m_lock) = 0;
};

} // namespace olm
