#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "heartbeat/HeartbeatMerger.h"
#include "olm/MutexUtil.h"

namespace Json {
class Value;
}

// Host facts of the merged object heartbeat, named after their keys.
struct PodSystemInfo {
    std::string os_version;
    std::string platform;
    std::string sysinfo;
    std::string architecture;
};

// Merges the pod reports of local processes ("T_MSG_PLUGIN_POD_HEART_...") into
// one "T_MSG_OBJECT_HEARTS" a minute: one entry per object with its outer data,
// the host facts and the plugin records that name it. At most kMaxTypes reports
// wait, kMaxPodsPerReport pods are read from each and kMaxObjects objects go out.
class CMergeObjectHeartbeat : public CHeartbeatMerger {
  public:
    static constexpr std::size_t kMaxTypes = 8;
    static constexpr std::size_t kMaxPodsPerReport = 500;
    static constexpr std::size_t kMaxObjects = 500;
    static constexpr std::size_t kMaxNameBytes = 128;

    CMergeObjectHeartbeat();
    ~CMergeObjectHeartbeat() override;

    // olm::CTimerEvent
    void timeEvent(unsigned long timerId) override;

    bool IsObjectPodHeartbeatMsg(const std::string& type) const;
    // True when stored; false for a report above 1 MiB or a new type while
    // kMaxTypes wait.
    bool PushObjectPodHeartbeatMsg(const std::string& type, const std::string& text);
    // Builds and sends when due; the whole run holds the merger's lock.
    virtual void SendMergedObjectHeartbeatMsg();
    // The merged message, or empty when no object qualified.
    std::string GenerateMergedObjectHeartbeatMsg();

    std::size_t PendingCountForTest();

  private:
    struct MergeBuild;

    std::string RenderMergedMessage(MergeBuild& build) REQUIRES(m_mutex);
    Json::Value MergedPods(MergeBuild& build) REQUIRES(m_mutex);
    void FillPodOuterData(Json::Value& data, const std::string& curTime, uint64_t nowMs,
                          uint64_t lastSendMs) REQUIRES(m_mutex);
    void UpdateSystemInfo() REQUIRES(m_mutex);

    olm::CMutexUtil m_mutex;
    uint64_t m_nLastSendClock GUARDED_BY(m_mutex) = 0;
    uint64_t m_nLastSendMsTime GUARDED_BY(m_mutex) = 0;
    int64_t m_nLastInfoTime GUARDED_BY(m_mutex) = 0;
    PodSystemInfo m_podSysInfo GUARDED_BY(m_mutex);
    std::map<std::string, std::string> m_mapPodHeartbeat GUARDED_BY(m_mutex);
};
