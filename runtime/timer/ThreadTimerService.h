#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "olm/PlainMutexUtil.h"
#include "olm/TimerEvent.h"

namespace olm {

// The default timer service. Each owner's timers run on a thread of that owner's
// own, started with its first timer and ended once it has none left, so a
// callback that waits (a connect, a lock held for seconds) holds back only the
// timers of its own owner. The thread waits on the steady clock and calls the
// owner with no lock held. A timer that falls behind (a slow callback, a stopped
// machine) skips the missed periods instead of firing in a burst.
class CThreadTimerService : public ITimerService {
  public:
    CThreadTimerService() = default;
    ~CThreadTimerService() override;

    // ITimerService
    unsigned long Start(CTimerEvent* owner, unsigned long periodMs) override;
    void Kill(unsigned long id) override;

    // Ends every thread after its running callback, if any; timers no longer fire.
    void Stop();

    CThreadTimerService(const CThreadTimerService&) = delete;
    CThreadTimerService& operator=(const CThreadTimerService&) = delete;

  private:
    using SteadyClock = std::chrono::steady_clock;

    struct Timer {
        SteadyClock::duration period{};
        SteadyClock::time_point due{};
        bool running = false; // its callback is executing on the owner's thread
        bool dead = false;    // killed; erased once its callback has returned
    };
    // One owner's timers and the thread that runs them.
    struct Lane {
        std::map<unsigned long, Timer> timers;
        std::condition_variable_any wake; // a timer was added or killed, or the service stops
        std::thread thread;
        std::thread::id threadId;
    };

    Lane* LaneForLocked(CTimerEvent* owner) REQUIRES(m_mutex);
    void JoinEndedLocked() REQUIRES(m_mutex);
    void Loop(CTimerEvent* owner, Lane* lane);
    static std::map<unsigned long, Timer>::iterator EarliestOf(Lane& lane);
    // Releases m_mutex around the callback and holds it again on return.
    void FireLocked(CTimerEvent* owner, Lane& lane, unsigned long id) REQUIRES(m_mutex);
    void EraseLocked(Lane& lane, unsigned long id) REQUIRES(m_mutex);

    olm::CPlainMutexUtil m_mutex;
    std::condition_variable_any m_finished; // a callback returned
    std::map<CTimerEvent*, std::unique_ptr<Lane>> m_lanes GUARDED_BY(m_mutex);
    std::map<unsigned long, CTimerEvent*> m_ownerOf GUARDED_BY(m_mutex);
    // Threads whose lanes emptied: they take the mutex no more and are joined later.
    std::vector<std::thread> m_ended GUARDED_BY(m_mutex);
    unsigned long m_nextId GUARDED_BY(m_mutex) = 1;
    bool m_stopping GUARDED_BY(m_mutex) = false;
};

} // namespace olm
