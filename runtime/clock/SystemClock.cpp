/*
 * Turns clock_gettime readings into whole milliseconds, dropping the finer part: 2 s and 345678901
 * ns give 2345.
 */
#include "clock/SystemClock.h"

#include <time.h>

namespace olm {
namespace {

int64_t ReadMs(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t CSystemClock::WallMs() {
    return ReadMs(CLOCK_REALTIME);
}
int64_t CSystemClock::TickMs() {
    return ReadMs(CLOCK_MONOTONIC);
}
int64_t CSystemClock::MonotonicMs() {
    return ReadMs(CLOCK_MONOTONIC);
}

} // namespace olm
