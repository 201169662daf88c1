#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Export.h"

// A source of monitor text.
class OLM_API IMonitorInfo {
public:
    virtual ~IMonitorInfo() = default;
    virtual std::string GetMonitorInfo() = 0;
};

// The thread and health monitor (CSingleton<CMonitor>).
class OLM_API CMonitor {
public:
    virtual ~CMonitor() = default;
    virtual void AddMonitorPoint(IMonitorInfo* point);
    virtual void RemoveMonitorPoint(IMonitorInfo* point);
    // Marks a thread alive; `timeoutSec` is how long it may stay silent.
    virtual void SetThreadHeartbeat(unsigned int threadId, const std::string& name,
                                    int timeoutSec);
    // The texts of every monitor point, and the threads silent for longer than
    // their timeout, for the host's health line.
    std::vector<std::string> CollectMonitorTexts();
    std::vector<std::string> StalledThreads();

private:
    struct Beat {
        std::string name;
        long long lastMs = 0;
        int timeoutSec = 0;
    };
    std::mutex m_mutex;
    std::vector<IMonitorInfo*> m_points;     // guarded by m_mutex
    std::map<unsigned int, Beat> m_beats;    // guarded by m_mutex
};
