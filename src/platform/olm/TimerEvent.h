#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

class CTimerEvent;

// The service that runs timers. The default one runs each owner's timers on a
// thread of that owner's own; tests install a manual service driven by their clock.
class OLM_API ITimerService {
  public:
    virtual ~ITimerService() = default;
    // Starts a repeating timer; returns its id (never 0), or 0 on failure.
    virtual unsigned long Start(CTimerEvent* owner, unsigned long periodMs) = 0;
    // Stops a timer. Returns only when no callback of that timer is running
    // (unless called from that very callback) and none will start.
    virtual void Kill(unsigned long id) = 0;
};

OLM_API ITimerService& TimerService();
// nullptr restores the default service. The caller keeps ownership.
OLM_API void SetTimerServiceForTest(ITimerService* service);

// Base of an object that owns timers. timeEvent is called on the owner's timer
// thread, one callback at a time, with no internal lock held. Derived classes
// kill their timers in their own destructor; the base destructor kills whatever
// is left as a last resort.
class OLM_API CTimerEvent {
  public:
    CTimerEvent() = default;
    virtual ~CTimerEvent();

    unsigned long startTimer(unsigned long periodMs, unsigned long magic);
    void killTimer(unsigned long id);
    static unsigned long StringToMagicNum(const std::string& name);

    virtual void timeEvent(unsigned long id) = 0;

    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;
};

} // namespace olm
