#pragma once

#include <atomic>
#include <cstdint>

#include "olm/Clock.h"

namespace tarvo_test {

// A clock that moves only when the test says so. Wall, tick and monotonic times
// are set independently and Advance(ms) moves all three together.
//
//   tarvo_test::ManualClock clock;            // wall 2023-11-14 22:13:20 UTC, tick 1000000
//   tarvo_test::ScopedClock install(clock);   // olm::Clock() now reads `clock`
//   clock.Advance(5 * 3600 * 1000);           // five hours later, instantly
//
// Thread-safe: production threads may read it while the test moves it.
class ManualClock : public olm::IClock {
  public:
    static constexpr int64_t kDefaultWallMs = 1700000000000; // 2023-11-14 22:13:20 UTC
    static constexpr int64_t kDefaultTickMs = 1000000;

    ManualClock() = default;

    // olm::IClock
    int64_t WallMs() override { return m_wallMs.load(); }
    int64_t TickMs() override { return m_tickMs.load(); }
    int64_t MonotonicMs() override { return m_monotonicMs.load(); }

    void SetWallMs(int64_t ms) { m_wallMs.store(ms); }
    void SetTickMs(int64_t ms) { m_tickMs.store(ms); }
    void SetMonotonicMs(int64_t ms) { m_monotonicMs.store(ms); }
    // Moves wall, tick and monotonic time forward by `ms` (backward when negative).
    void Advance(int64_t ms);

  private:
    std::atomic<int64_t> m_wallMs{kDefaultWallMs};
    std::atomic<int64_t> m_tickMs{kDefaultTickMs};
    std::atomic<int64_t> m_monotonicMs{kDefaultTickMs};
};

// Installs a clock as olm::Clock() for its lifetime; restores the system clock on
// destruction. Not nestable: one installed clock at a time.
class ScopedClock {
  public:
    explicit ScopedClock(olm::IClock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

} // namespace tarvo_test
