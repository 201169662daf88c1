#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "olm/TimerEvent.h"

// The timer part both heartbeat mergers share: the one-minute merge timer and
// the due rule derived from its period.
class CHeartbeatMerger : public olm::CTimerEvent {
  public:
    // Stops the merge timer; no timer event runs after it returns. The owner
    // calls it before its own teardown; the merger's destructor at the latest.
    void StopTimer();

  protected:
    CHeartbeatMerger();
    // Called by the derived constructor once its members are ready.
    void StartMergeTimer();
    bool IsMergeTimer(unsigned long timerId) const;
    // Stores the text as the pending report of its type; the caller holds the
    // lock that guards `pending`. False, with a level-3 line naming `kind`, for
    // a text above 1 MiB or a new type while `maxTypes` wait.
    static bool StorePending(std::map<std::string, std::string>& pending, const std::string& type,
                             const std::string& text, std::size_t maxTypes, const char* kind);
    // A merged message is not due while this many milliseconds or fewer have
    // passed since the last.
    uint32_t MinSendGapMs() const { return m_nMinGapMs; }

  private:
    const uint32_t m_nPeriodMs;
    const uint32_t m_nMinGapMs;
    std::atomic<unsigned long> m_nTimerId{0};
};
