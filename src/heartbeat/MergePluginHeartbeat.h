#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "heartbeat/HeartbeatMerger.h"
#include "olm/MutexUtil.h"

namespace Json {
class Value;
}

// Agent and host facts of the merged plugin heartbeat, named after their keys.
struct TarvoAndSystemInfo {
    std::string update_version;
    std::string version;
    std::string os_version;
    std::string platform;
    std::string sysinfo;
    std::string machine_name;
    std::string machine_type;
};

// Counted running minutes of one tracked plugin.
struct PluginRunTime {
    std::string version;
    uint64_t runtime = 0;
};

// Merges the plugin heartbeats of local processes ("T_MSG_PLUGIN_HEART_...")
// into one "T_MSG_PLUGIN_HEARTS" a minute: the latest heartbeat of each type,
// the python loader and self-guard entries it makes itself, the agent and host
// facts; and counts the running minutes of two plugins in
// "plugin_runtime.data".
class CMergePluginHeartbeat : public CHeartbeatMerger {
  public:
    static constexpr std::size_t kMaxPendingTypes = 64;
    static constexpr std::size_t kMaxRuntimeFileBytes = 1024 * 1024;

    CMergePluginHeartbeat();
    ~CMergePluginHeartbeat() override;

    // olm::CTimerEvent
    void timeEvent(unsigned long timerId) override;

    bool IsPluginHearbeatMsg(const std::string& type) const;
    // Stores the heartbeat (false when refused: too large, or a new type while
    // kMaxPendingTypes wait), then sends when a merged message is due.
    bool PushPluginHearbeatMsg(const std::string& type, const std::string& text);
    // Sends a merged message when one is due; one caller at a time passes.
    virtual void SendMergePluginHearbeatMsg();
    // The merged message text; empties the pending heartbeats.
    std::string GenerateMergedPluginHeartbeatMsg();
    bool GenerateSelfDorivHeartbeatMsg(Json::Value& entry, const std::string& curTime);

    std::string RuntimePathForTest() const;
    PluginRunTime RunTimeForTest(const std::string& name);
    std::size_t PendingCountForTest();

  private:
    void UpdateTarvoAndSystemInfo() REQUIRES(m_mutex);
    void IncreasePluginRunningTime(const std::string& name, const std::string& version,
                                   const std::string& state) REQUIRES(m_mutex);
    void InitPluginRuntime() REQUIRES(m_mutex);
    bool SysncToPluginRuntimeFile(const std::string& name, const PluginRunTime& runTime)
        REQUIRES(m_mutex);

    std::atomic<uint32_t> m_nLastSendClock{0};
    // m_nLastSendClock before the send that is being built ("last_send_time").
    std::atomic<uint32_t> m_nPrevSendClock{0};
    olm::CMutexUtil m_mutex;
    int64_t m_nLastInfoTime GUARDED_BY(m_mutex) = 0;
    std::map<std::string, std::string> m_mapPluginHeartbeat GUARDED_BY(m_mutex);
    TarvoAndSystemInfo m_sysInfo GUARDED_BY(m_mutex);
    uint64_t m_nMemTotalMb GUARDED_BY(m_mutex) = 0;
    bool m_bRuntimeLoaded GUARDED_BY(m_mutex) = false;
    std::map<std::string, PluginRunTime> m_mapPluginRunTime GUARDED_BY(m_mutex);
    std::unique_ptr<Json::Value> m_runtimeJson GUARDED_BY(m_mutex);
};

// Fills the python loader entry of the merged message.
void GeneratePythonLoaderHeartbeatMsg(Json::Value& entry, const std::string& curTime);
// "plugin_runtime.data" in the agent's client directory.
std::string GetPluginRunTimePath();
// The member's text when it is a string; otherwise empty, with a log line.
std::string GetStringFromJsonObj(const Json::Value& object, const std::string& key);
