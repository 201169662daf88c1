#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "olm/TimerEvent.h"
#include "support/ManualClock.h"

namespace tarvo_test {

// A timer service driven by a ManualClock. Nothing fires by itself: Advance(ms)
// moves the clock forward step by step and fires every timer that falls due on
// the way, in due-time order (equal due times in start order), on the calling
// thread. A timer with period P started at tick T fires at T+P, T+2P, ...; the
// clock reads exactly the due time while its callback runs. Timers started or
// killed from a callback take effect at once (a timer started during Advance can
// fire within the same Advance).
//
//   tarvo_test::ManualTime time;                 // clock + service, both installed
//   CNetWork net;                                // starts its timers on `time`
//   time.Advance(60 * 1000);                     // every one-minute timer fires once
//   EXPECT_EQ(time.timers().ActiveCount(), 3u);
//
// Kill keeps the real service's guarantee: called from another thread while the
// timer's callback runs, it waits for it; called from that callback, it only
// marks the timer dead.
class ManualTimerService : public olm::ITimerService {
  public:
    explicit ManualTimerService(ManualClock& clock) : m_clock(clock) {}

    // olm::ITimerService
    unsigned long Start(olm::CTimerEvent* owner, unsigned long periodMs) override;
    void Kill(unsigned long id) override;

    // Moves the clock forward by `ms`, firing due timers on the way. Negative is a no-op.
    void Advance(int64_t ms);

    // Timers started and not killed.
    std::size_t ActiveCount() const;
    bool IsActive(unsigned long id) const;
    // The period the timer was started with; 0 for an unknown or killed id.
    unsigned long PeriodOf(unsigned long id) const;
    // How many times the timer has fired so far (0 for an unknown id).
    unsigned long FireCount(unsigned long id) const;

    ManualClock& clock() { return m_clock; }

    ManualTimerService(const ManualTimerService&) = delete;
    ManualTimerService& operator=(const ManualTimerService&) = delete;

  private:
    struct Timer {
        olm::CTimerEvent* owner = nullptr;
        unsigned long periodMs = 0;
        int64_t dueMs = 0;
        unsigned long fired = 0;
        bool running = false;
        bool dead = false;
    };
    using TimerMap = std::map<unsigned long, Timer>;

    TimerMap::iterator NextDueLocked(int64_t untilMs);
    void FireLocked(std::unique_lock<std::mutex>& lock, unsigned long id);

    ManualClock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    TimerMap m_timers;                                   // guarded by m_mutex
    unsigned long m_nextId = 1;                          // guarded by m_mutex
    std::thread::id m_firingThread;                      // guarded by m_mutex
    std::map<unsigned long, unsigned long> m_fireCounts; // guarded by m_mutex
};

// Installs a timer service for its lifetime (olm::TimerService() returns it);
// restores the default service on destruction. Create it before the objects that
// start timers and let it go after they are destroyed.
class ScopedTimerService {
  public:
    explicit ScopedTimerService(olm::ITimerService& service);
    ~ScopedTimerService();
    ScopedTimerService(const ScopedTimerService&) = delete;
    ScopedTimerService& operator=(const ScopedTimerService&) = delete;
};

// Everything a timing test needs: a manual clock and a manual timer service,
// both installed for the lifetime of this object.
class ManualTime {
  public:
    ManualTime() : m_clockInstall(m_clock), m_timers(m_clock), m_timersInstall(m_timers) {}

    void Advance(int64_t ms) { m_timers.Advance(ms); }
    ManualClock& clock() { return m_clock; }
    ManualTimerService& timers() { return m_timers; }

  private:
    ManualClock m_clock;
    ScopedClock m_clockInstall;
    ManualTimerService m_timers;
    ScopedTimerService m_timersInstall;
};

} // namespace tarvo_test
