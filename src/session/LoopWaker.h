#pragma once

#include <atomic>

#include "olm/EventFd.h"

// Wakes the network loop from a long pause, and only then: the loop arms it
// before it checks that it has nothing to do and sleeps; whoever gives it work
// afterwards (a queued message, a disconnect) finds it armed and signals its
// event. A producer that finds it unarmed pays one atomic load.
class CLoopWaker {
  public:
    CLoopWaker() : m_event(olm::CEventFd::Open()) {}

    bool valid() const { return m_event.valid(); }
    int fd() const { return m_event.get(); }

    // Before the loop checks for work: a Wake from then on is kept.
    void Arm() { m_armed.store(true); }
    // After the pause, whatever ended it: later Wakes cost nothing again.
    void Disarm() {
        m_armed.store(false);
        m_event.Drain();
    }

    // Any thread, after it changed what the loop looks at.
    void Wake() {
        // Sequentially consistent, as the loop's Arm and its checks: either it
        // sees the change or this sees it armed.
        if (m_armed.load() && m_armed.exchange(false)) {
            m_event.Signal();
        }
    }

  private:
    std::atomic<bool> m_armed{false};
    olm::CEventFd m_event;
};
