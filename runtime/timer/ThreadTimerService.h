#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "olm/TimerEvent.h"

namespace olm {

// The default timer service: one thread, started with the first timer, that waits
// on the steady clock and calls each due timer's owner with no lock held. A timer
// that falls behind (a slow callback, a stopped machine) skips the missed periods
// instead of firing in a burst.
class CThreadTimerService : public ITimerService {
  public:
    CThreadTimerService() = default;
    ~CThreadTimerService() override;

    // ITimerService
    unsigned long Start(CTimerEvent* owner, unsigned long periodMs) override;
    void Kill(unsigned long id) override;

    // Ends the thread after the running callback, if any; timers no longer fire.
    void Stop();

    CThreadTimerService(const CThreadTimerService&) = delete;
    CThreadTimerService& operator=(const CThreadTimerService&) = delete;

  private:
    using SteadyClock = std::chrono::steady_clock;

    struct Timer {
        CTimerEvent* owner = nullptr;
        SteadyClock::duration period{};
        SteadyClock::time_point due{};
        bool running = false; // its callback is executing on the timer thread
        bool dead = false;    // killed; erased once its callback has returned
    };

    bool EnsureThreadLocked();
    void Loop();
    std::map<unsigned long, Timer>::iterator EarliestLocked();
    void FireLocked(std::unique_lock<std::mutex>& lock, unsigned long id);

    std::mutex m_mutex;
    std::condition_variable m_wake;          // a timer was added or the service stops
    std::condition_variable m_finished;      // a callback returned
    std::map<unsigned long, Timer> m_timers; // guarded by m_mutex
    unsigned long m_nextId = 1;              // guarded by m_mutex
    bool m_stopping = false;                 // guarded by m_mutex
    std::thread m_thread;
    std::thread::id m_threadId; // guarded by m_mutex
};

} // namespace olm
