#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "olm/PlainMutexUtil.h"
#include "olm/TimerEvent.h"

// Writes the metrics file on a timer: once now and then every agent_config
// `metrics_period` seconds (read at start), to the path `metrics_file` names at
// the time of each write ("off" writes none); and shortly after each change of
// the session (logged in, lost), so the file follows it within a second.
class CMetricsWriter : public olm::CTimerEvent {
  public:
    explicit CMetricsWriter(std::string appDir) : m_appDir(std::move(appDir)) {}
    ~CMetricsWriter() override;

    void Start();
    void Stop();
    // One write now; false when the file could not be written.
    bool WriteOnce();

    // olm::CTimerEvent
    void timeEvent(unsigned long id) override;

  private:
    // From the session's thread: one prompt write, however many changes come
    // before it.
    void Nudge();

    std::string m_appDir;
    std::atomic<unsigned long> m_timerId{0};
    std::atomic<unsigned long> m_nudgeTimerId{0}; // while a prompt write is due
    std::atomic<bool> m_nudged{false};
    std::atomic<bool> m_stopped{false};
    olm::CPlainMutexUtil m_callbackMutex; // held by a timer callback; Stop waits for it
    olm::CPlainMutexUtil m_mutex;         // one write at a time
    // Logged once until it changes.
    std::string m_lastError GUARDED_BY(m_mutex);
};
