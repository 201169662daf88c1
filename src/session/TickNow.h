#pragma once

#include <cstdint>

#include "common/Singleton.h"
#include "olm/Clock.h"
#include "olm/GetTickClock.h"

// The agent's tick clock in milliseconds: the host's shared clock object when it
// exists, else the tick clock of the clock seam it would read.
inline uint64_t TickNow() {
    olm::CGetTickClock* tick = CSingleton<olm::CGetTickClock>::GetInstance();
    return static_cast<uint64_t>(tick ? tick->GetClock() : olm::Clock().TickMs());
}
