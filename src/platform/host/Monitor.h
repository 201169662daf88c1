#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Export.h"
#include "olm/PlainMutexUtil.h"

// A source of monitor text.
class OLM_API IMonitorInfo {
  public:
    virtual ~IMonitorInfo() = default;
    virtual std::string GetMonitorInfo() = 0;
};

// The thread and health monitor (CSingleton<CMonitor>). RemoveMonitorPoint
// returns only when no poll of that point is running.
class OLM_API CMonitor {
  public:
    virtual ~CMonitor() = default;
    virtual void AddMonitorPoint(IMonitorInfo* point);
    virtual void RemoveMonitorPoint(IMonitorInfo* point);
    // Marks a thread alive; `timeoutSec` is how long it may stay silent.
    virtual void SetThreadHeartbeat(unsigned int threadId, const std::string& name, int timeoutSec);
    // The texts of every monitor point, and the threads silent for longer than
    // their timeout ("name(id) silent Ns"), for the host's health line.
    std::vector<std::string> CollectMonitorTexts();
    std::vector<std::string> StalledThreads();

  private:
    struct Beat {
        std::string name;
        int64_t lastMs = 0;
        int timeoutSec = 0;
    };
    // Held while the points are polled, so removal waits for a running poll.
    olm::CPlainMutexUtil m_mutex;
    std::vector<IMonitorInfo*> m_points GUARDED_BY(m_mutex);
    // Heartbeats have their own lock: a point may report a heartbeat while polled.
    olm::CPlainMutexUtil m_beatMutex;
    std::map<unsigned int, Beat> m_beats GUARDED_BY(m_beatMutex);
};
