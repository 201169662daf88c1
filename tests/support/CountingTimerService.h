#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "olm/TimerEvent.h"

namespace tarvo_test {

// Runs every timer on another service (the real one, for tests of what runs in
// parallel) and counts, per timer, the callbacks that have returned.
//
//   olm::SetTimerServiceForTest(nullptr);
//   tarvo_test::CountingTimerService counting(olm::TimerService());
//   tarvo_test::ScopedTimerService install(counting);
//   ... WaitFor([&] { return counting.Returned(id) >= 3; });
class CountingTimerService : public olm::ITimerService {
  public:
    struct TimerInfo {
        olm::CTimerEvent* owner = nullptr;
        unsigned long periodMs = 0;
        unsigned long returned = 0;
    };

    explicit CountingTimerService(olm::ITimerService& inner) : m_inner(inner) {}

    // olm::ITimerService
    unsigned long Start(olm::CTimerEvent* owner, unsigned long periodMs) override;
    void Kill(unsigned long id) override;

    unsigned long Returned(unsigned long id) const;
    // Every timer started so far, by id.
    std::map<unsigned long, TimerInfo> Timers() const;

  private:
    // Stands in for one owner on the inner service, so the inner service still
    // groups the timers by their real owner.
    class Relay : public olm::CTimerEvent {
      public:
        Relay(CountingTimerService& service, olm::CTimerEvent* owner)
            : m_service(service), m_owner(owner) {}
        void timeEvent(unsigned long id) override;

      private:
        CountingTimerService& m_service;
        olm::CTimerEvent* m_owner;
    };

    olm::ITimerService& m_inner;
    mutable std::mutex m_mutex;
    std::map<olm::CTimerEvent*, std::unique_ptr<Relay>> m_relays; // guarded by m_mutex
    std::map<unsigned long, TimerInfo> m_timers;                  // guarded by m_mutex
};

} // namespace tarvo_test
