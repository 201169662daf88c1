#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "olm/PlainMutexUtil.h"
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

    bool EnsureThreadLocked() REQUIRES(m_mutex);
    void Loop();
    std::map<unsigned long, Timer>::iterator EarliestLocked() REQUIRES(m_mutex);
    // Releases m_mutex around the callback and holds it again on return.
    void FireLocked(unsigned long id) REQUIRES(m_mutex);

    olm::CPlainMutexUtil m_mutex;
    std::condition_variable_any m_wake;     // a timer was added or the service stops
    std::condition_variable_any m_finished; // a callback returned
    std::map<unsigned long, Timer> m_timers GUARDED_BY(m_mutex);
    unsigned long m_nextId GUARDED_BY(m_mutex) = 1;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::thread m_thread GUARDED_BY(m_mutex);
    std::thread::id m_threadId GUARDED_BY(m_mutex);
};

} // namespace olm
