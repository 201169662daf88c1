/*
 * Keeps two independent registries, each with its own mutex: objects that are asked for a status
 * text, and the last heartbeat of each thread. A heartbeat is renewed through SetThreadHeartbeat,
 * and StalledThreads later reports the threads silent for longer than their own timeout.
 * Registered points are held as raw pointers, so a point must be removed before it is destroyed.
 */
#include "host/Monitor.h"

#include <algorithm>

#include "olm/Clock.h"

void CMonitor::AddMonitorPoint(IMonitorInfo* point) {
    if (point == nullptr) {
        return;
    }
    olm::CPlainMutexLockUtil lock(&m_mutex);
    if (std::find(m_points.begin(), m_points.end(), point) == m_points.end()) {
        m_points.push_back(point);
    }
}

void CMonitor::RemoveMonitorPoint(IMonitorInfo* point) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_points.erase(std::remove(m_points.begin(), m_points.end(), point), m_points.end());
}

void CMonitor::SetThreadHeartbeat(unsigned int threadId, const std::string& name, int timeoutSec) {
    const int64_t now = olm::Clock().MonotonicMs();
    olm::CPlainMutexLockUtil lock(&m_beatMutex);
    Beat& beat = m_beats[threadId];
    beat.name = name;
    beat.lastMs = now;
    beat.timeoutSec = timeoutSec;
}

std::vector<std::string> CMonitor::CollectMonitorTexts() {
    std::vector<std::string> texts;
    olm::CPlainMutexLockUtil lock(&m_mutex);
    for (IMonitorInfo* point : m_points) {
        try {
            // Called with m_mutex held, so once RemoveMonitorPoint returns no collection is still
            // using the point.
            std::string text = point->GetMonitorInfo();
            if (!text.empty()) {
                texts.push_back(std::move(text));
            }
        } catch (...) {
            texts.push_back("(monitor point failed)");
        }
    }
    return texts;
}

std::vector<std::string> CMonitor::StalledThreads() {
    const int64_t now = olm::Clock().MonotonicMs();
    std::vector<std::string> stalled;
    olm::CPlainMutexLockUtil lock(&m_beatMutex);
    for (const auto& [id, beat] : m_beats) {
        const int64_t silentSec = (now - beat.lastMs) / 1000;
        // Whole seconds are compared: with a timeout of 5, a silence of 5999 ms counts as 5 and
        // passes, 6000 ms is reported.
        if (silentSec > beat.timeoutSec) {
            stalled.push_back(beat.name + "(" + std::to_string(id) + ") silent " +
                              std::to_string(silentSec) + "s");
        }
    }
    return stalled;
}
