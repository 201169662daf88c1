#pragma once

#include <chrono>

// The arithmetic of passes the network loop sleeps through while connected and
// idle. Such a pass would only count itself, so the loop skips it and counts it
// when it wakes; it still runs every pass that has a rule of its own.
class CIdlePasses {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // Every 100th pass reports the thread alive to the host's monitor.
    static constexpr unsigned long kMonitorEveryPasses = 100;
    // Every 600th pass checks for a silent server.
    static constexpr unsigned long kSilenceCheckEveryPasses = 600;

    // How many of the passes after `count` completed ones may be skipped: the
    // pass found before the next one with a rule (the monitor's, which a pass
    // checks against the count before it, or the silence check's, against the
    // count after it).
    static unsigned long SkippableAfter(unsigned long count);

    // Of `skippable` passes due at `first`, `first + period`, ..., how many were
    // due before `now`.
    static unsigned long DueBefore(TimePoint first, Duration period, TimePoint now,
                                   unsigned long skippable);
};
