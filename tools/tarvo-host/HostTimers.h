#pragma once

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "olm/TimerEvent.h"

// The host's own periodic work: one health line a minute, and re-reading
// agent_config when it changed on disk. The change is checked when the caller's
// directory watch says so (CheckConfig), or once a second without a watch.
class CHostTimers : public olm::CTimerEvent {
  public:
    explicit CHostTimers(const std::string& appDir);
    ~CHostTimers() override;

    // Records agent_config's size and time as they are before its first read;
    // CheckConfig and the poll compare with them.
    void TakeConfigBaseline();
    // `pollConfig`: check agent_config once a second (no directory watch).
    void Start(bool pollConfig);
    void Stop();
    // Re-reads agent_config if it changed since the baseline or the last check.
    // Called from one thread only: the watching caller's, or the timer's once
    // StartConfigPoll has run.
    void CheckConfig();
    // Falls back to the once-a-second check (the watch was lost).
    void StartConfigPoll();

    // The health line: counters, monitor texts and silent threads.
    static std::string FormatHealthLine(const std::map<std::string, std::string>& counters,
                                        const std::vector<std::string>& monitorTexts,
                                        const std::vector<std::string>& stalled);

    // olm::CTimerEvent
    void timeEvent(unsigned long id) override;

  private:
    struct FileStamp {
        bool exists = false;
        long long size = 0;
        long long mtimeNs = 0;
        bool operator==(const FileStamp& o) const {
            return exists == o.exists && size == o.size && mtimeNs == o.mtimeNs;
        }
    };
    FileStamp StampOfConfig() const;
    void WriteHealthLine();
    void ReloadIfChanged();

    std::string m_appDir;
    FileStamp m_configStamp; // touched by one thread at a time (see CheckConfig)
    // Atomic: a timer may fire before startTimer has returned its id.
    std::atomic<unsigned long> m_healthTimerId{0};
    std::atomic<unsigned long> m_configTimerId{0};
};
