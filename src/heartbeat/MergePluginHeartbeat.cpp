#include "heartbeat/MergePluginHeartbeat.h"

#include <sys/sysinfo.h>

#include <cstdio>
#include <vector>

#include <json/json.h>

#include "common/Singleton.h"
#include "heartbeat/HeartbeatJson.h"
#include "host/Config.h"
#include "host/MsgTransmitProxy.h"
#include "olm/FileUtil.h"
#include "olm/GetTickClock.h"
#include "olm/LogMessage.h"
#include "olm/MicroVmSandboxInfo.h"
#include "olm/StringUtil.h"
#include "olm/TarvoPathInfo.h"
#include "olm/TimeUtil.h"
#include "protocol/Wire.h"

namespace {

const char* const kLogSource = "MergePluginHeartbeat";
const char* const kZerevov = "zerevov";
const char* const kSelfGuard = "zavoruduzez";
constexpr int64_t kInfoRefreshSec = 18000;
// Counted merges between two writes of the runtime file, so a restart loses at most the last 59
// counts of a plugin.
constexpr uint64_t kRuntimeSyncEvery = 60;
// Room kept for the root's own members and the two self-made entries.
constexpr std::size_t kRootReserve = 16 * 1024;

// The innermost "data"."data" object of a heartbeat, or null.
const Json::Value* PluginEntryOf(const Json::Value& root) {
    // Both levels must be objects; the returned pointer points into `root` and is valid only as
    // long as it.
    static const std::string kData = "data";
    if (!root.isObject()) {
        return nullptr;
    }
    const Json::Value* outer = root.find(kData.data(), kData.data() + kData.size());
    if (outer == nullptr || !outer->isObject()) {
        return nullptr;
    }
    const Json::Value* inner = outer->find(kData.data(), kData.data() + kData.size());
    return inner != nullptr && inner->isObject() ? inner : nullptr;
}

bool IsRunTimeEntry(const Json::Value& value) {
    // The object test comes first because looking up a key in an array or scalar is an error in
    // jsoncpp. A negative runtime fails isUInt64.
    return value.isObject() && value["version"].isString() && value["runtime"].isUInt64();
}

} // namespace

std::string GetPluginRunTimePath() {
    olm::CTarvoPathInfo* paths = CSingleton<olm::CTarvoPathInfo>::GetInstance();
    // Stands in when the singleton gives null; it lives to the end of the return expression, which
    // is as long as the pointer is used.
    olm::CTarvoPathInfo fallback;
    return (paths != nullptr ? paths : &fallback)->GetTarvoClientPath() + "/plugin_runtime.data";
}

std::string GetStringFromJsonObj(const Json::Value& object, const std::string& key) {
    if (object.isObject()) {
        const Json::Value* member = object.find(key.data(), key.data() + key.size());
        if (member != nullptr && member->isString()) {
            return member->asString();
        }
    }
    OLM_LOG(3, kLogSource, "can not find string for key %s", key.c_str());
    return std::string();
}

// Without a config object the entry is still made, with empty name, version and checksums.
void GeneratePythonLoaderHeartbeatMsg(Json::Value& entry, const std::string& curTime) {
    std::string name, version, configMd5, ruleMd5;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        name = config->GetVexaAgentName();
        version = config->GetPythonLoaderVersion();
        config->GetVexaConfigMd5(configMd5);
        config->GetVexaRuleConfigMd5(ruleMd5);
    }
    entry = Json::Value(Json::objectValue);
    entry["curTime"] = curTime;
    entry["pluginName"] = name;
    entry["state"] = "";
    entry["version"] = version;
    entry["configMd5"] = configMd5;
    entry["rule"] = Json::Value(Json::objectValue);
    entry["rule"]["vexaMd5"] = ruleMd5;
    entry["supportIncRule"] = true;
}

// The JSON value is allocated before the timer starts, as a merge may reach it through the runtime
// count. It sits behind a pointer because the header only declares Json::Value.
CMergePluginHeartbeat::CMergePluginHeartbeat() : m_runtimeJson(std::make_unique<Json::Value>()) {
    StartMergeTimer();
}

CMergePluginHeartbeat::~CMergePluginHeartbeat() {
    // The timer has to stop before the members it uses are destroyed, which is earlier than the
    // base destructor runs.
    StopTimer();
}

void CMergePluginHeartbeat::timeEvent(unsigned long timerId) {
    if (IsMergeTimer(timerId)) {
        SendMergePluginHearbeatMsg();
    }
}

bool CMergePluginHeartbeat::IsPluginHearbeatMsg(const std::string& type) const {
    return olm::CStringUtil::stringStartWith(type, "T_MSG_PLUGIN_HEART_", true);
}

// A true result says the heartbeat is stored, whether or not a message went out. The lock ends
// with the inner scope, so the send step starts without it.
bool CMergePluginHeartbeat::PushPluginHearbeatMsg(const std::string& type,
                                                  const std::string& text) {
    {
        olm::CMutexLockUtil lock(&m_mutex);
        if (!StorePending(m_mapPluginHeartbeat, type, text, kMaxPendingTypes, "plugin heartbeat")) {
            return false;
        }
    }
    SendMergePluginHearbeatMsg();
    return true;
}

void CMergePluginHeartbeat::SendMergePluginHearbeatMsg() {
    IMsgTransmitInterface* transmit = GetMsgTransmitInstance();
    if (transmit == nullptr) {
        return;
    }
    const auto now = static_cast<uint32_t>(olm::CGetTickClock::GetOsClock());
    uint32_t last = m_nLastSendClock.load();
    if (static_cast<uint32_t>(now - last) <= MinSendGapMs()) {
        return;
    }
    // Two callers at one moment: only the one that moves the send time sends.
    if (!m_nLastSendClock.compare_exchange_strong(last, now)) {
        return;
    }
    m_nPrevSendClock = last;
    const std::string text = GenerateMergedPluginHeartbeatMsg();
    if (!text.empty()) {
        transmit->SendNetMessage(CWire::kPluginHeartsType, text, std::string(),
                                 NET_QUEUE_PRIORITY_2, false);
    }
}

// The whole build runs under the lock, so pushes wait for it but not for the network send that
// follows.
std::string CMergePluginHeartbeat::GenerateMergedPluginHeartbeatMsg() try {
    static std::atomic<uint32_t> s_nHeartbeatIndex{0};
    olm::CMutexLockUtil lock(&m_mutex);
    Json::Value plugins(Json::arrayValue);
    // The reserve is taken off first because the entries made here and the root members are added
    // without a size check of their own.
    std::size_t budget = heartbeat::kMaxMergedBytes - kRootReserve;
    std::size_t leftOut = 0;
    for (const auto& [type, text] : m_mapPluginHeartbeat) {
        Json::Value root;
        if (!heartbeat::ParseBounded(text, heartbeat::kMaxReportBytes, root)) {
            continue;
        }
        const Json::Value* entry = PluginEntryOf(root);
        if (entry == nullptr) {
            continue;
        }
        const std::size_t size = heartbeat::StyledSize(*entry, 2);
        // An entry that does not fit is skipped, not the rest: with 1000 bytes left, sizes 600,
        // 500 and 300 put in the first and third.
        if (size > budget) {
            ++leftOut;
        } else {
            budget -= size;
            plugins.append(*entry);
        }
        // Stands outside the size check, so a heartbeat left out of the message still counts as
        // running time.
        if (GetStringFromJsonObj(*entry, "pluginName") == kZerevov) {
            IncreasePluginRunningTime(kZerevov, GetStringFromJsonObj(*entry, "version"),
                                      GetStringFromJsonObj(*entry, "state"));
        }
    }
    // Cleared under the same lock as the loop, so no heartbeat stored in between is lost. A type
    // that does not report again is absent from the next message.
    m_mapPluginHeartbeat.clear();
    if (leftOut > 0) {
        OLM_LOG(3, kLogSource, "merged plugin heartbeat full, %zu heartbeats left out", leftOut);
    }

    const std::string curTime = heartbeat::LocalTimeNow();
    Json::Value loader;
    GeneratePythonLoaderHeartbeatMsg(loader, curTime);
    plugins.append(loader);
    Json::Value selfGuard;
    // False leaves the message without this entry, for want of a config object or a version.
    if (GenerateSelfDorivHeartbeatMsg(selfGuard, curTime)) {
        plugins.append(selfGuard);
    }
    const int64_t nowSec = olm::CTimeUtil::GetCurrentDataTime();
    // Must come before the m_sysInfo and memory fields are read below; on the first merge they are
    // still empty.
    UpdateTarvoAndSystemInfo();

    Json::Value root(Json::objectValue);
    root["index"] = Json::UInt(s_nHeartbeatIndex.fetch_add(1));
    root["architecture"] = "x86";
    root["curTimestamp"] = Json::Int64(nowSec);
    root["curTime"] = curTime;
    // A tick clock reading, not wall time, and 0 in the first message.
    root["last_send_time"] = Json::UInt(m_nPrevSendClock.load());
    root["version"] = m_sysInfo.version;
    root["update_version"] = m_sysInfo.update_version;
    root["os_version"] = m_sysInfo.os_version;
    root["platform"] = m_sysInfo.platform;
    root["machine_name"] = m_sysInfo.machine_name;
    root["sysinfo"] = m_sysInfo.sysinfo;
    root["machine_type"] = m_sysInfo.machine_type;
    root["mem_total_mb"] = Json::UInt64(m_nMemTotalMb);
    const std::string sandboxId = olm::CMicroVmSandboxInfo::GetSandboxId();
    if (!sandboxId.empty()) {
        root["micro_vm_sandbox_id"] = sandboxId;
    }
    root["plugins"] = std::move(plugins);
    std::string text = heartbeat::Styled(root);
    // The size bound above is an upper estimate; this never fires unless it is wrong.
    if (text.size() > heartbeat::kMaxMergedBytes) {
        OLM_LOG(2, kLogSource, "merged heartbeat of %zu bytes not sent", text.size());
        return std::string();
    }
    return text;
} catch (...) {
    // Reached with this function's lock already released. The caller sends nothing for an empty
    // text.
    OLM_LOG(2, kLogSource, "merged plugin heartbeat not built");
    return std::string();
}

// On false `entry` is untouched and no running time is counted.
bool CMergePluginHeartbeat::GenerateSelfDorivHeartbeatMsg(Json::Value& entry,
                                                          const std::string& curTime) {
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config == nullptr) {
        return false;
    }
    const bool enabled = config->SelfGuardDriverIsEnable();
    const bool koMode = config->SelfGuardDriverMode() != 0;
    std::string version, configText, configMd5;
    config->GetSelfGuardInfo(version, configText, configMd5);
    if (version.empty()) {
        return false;
    }
    const std::string state = enabled ? "running" : "disable";
    entry = Json::Value(Json::objectValue);
    entry["curTime"] = curTime;
    entry["pluginName"] = kSelfGuard;
    entry["state"] = state;
    entry["kernelMode"] = koMode ? "ko" : "ebpf";
    entry["version"] = version;
    // The checksum takes the place of the full config text; the text goes out only when there is
    // no checksum, and neither member is set when both are empty.
    if (!configMd5.empty()) {
        entry["configMd5"] = configMd5;
    } else if (!configText.empty()) {
        entry["config"] = configText;
    }
    std::string clientVersion;
    // Time is counted against the client version, not the version reported in the entry, so a
    // client update restarts this count.
    if (config->GetClientVersion(clientVersion)) {
        // The merge already holds this lock; taking it here lets the method be called on its own
        // as well.
        olm::CMutexLockUtil lock(&m_mutex);
        IncreasePluginRunningTime(kSelfGuard, clientVersion, state);
    }
    return true;
}

void CMergePluginHeartbeat::UpdateTarvoAndSystemInfo() {
    const int64_t now = olm::CTimeUtil::GetCurrentDataTime();
    // The same five-hour rule as for the object heartbeat: zero means never read. A clock set back
    // keeps the stored facts until it has caught up.
    if (m_nLastInfoTime != 0 && now - m_nLastInfoTime < kInfoRefreshSec) {
        return;
    }
    m_nLastInfoTime = now;
    // Built from empty, so facts that cannot be read without a config object do not linger from
    // the previous refresh.
    TarvoAndSystemInfo info;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetClientVersion(info.version);
        config->GetUpdateVersion(info.update_version);
        config->GetMachineName(info.machine_name);
        config->GetSysInfo(info.os_version);
    }
    const heartbeat::UnameFacts facts = heartbeat::ReadUname();
    info.platform = facts.platform;
    info.sysinfo = facts.sysinfo;
    // The mere presence of the file decides; its content is not read.
    info.machine_type = olm::CFileUtil::IsFile("/etc/pcx-agent/pcx-agent.conf") ? "pcx" : "normal";
    m_sysInfo = info;
    struct sysinfo memory {};
    // Total memory is units times unit size, shifted to MiB: 4194304 units of 1024 bytes give
    // 4096. The widening comes before the product so that it cannot overflow a 32-bit long.
    m_nMemTotalMb = ::sysinfo(&memory) == 0
                        ? (static_cast<uint64_t>(memory.totalram) * memory.mem_unit) >> 20
                        : 0;
}

void CMergePluginHeartbeat::IncreasePluginRunningTime(const std::string& name,
                                                      const std::string& version,
                                                      const std::string& state) {
    if (!m_bRuntimeLoaded) {
        InitPluginRuntime();
        m_bRuntimeLoaded = true;
    }
    if (state != "running") {
        return;
    }
    auto it = m_mapPluginRunTime.find(name);
    if (it == m_mapPluginRunTime.end()) {
        m_mapPluginRunTime[name] = PluginRunTime{version, 1};
        return;
    }
    PluginRunTime& entry = it->second;
    if (entry.version != version) {
        OLM_LOG(4, kLogSource, "%s update, old version is %s, new version is %s",
                olm::CStringUtil::EscapeForLog(name, 256).c_str(),
                olm::CStringUtil::EscapeForLog(entry.version, 256).c_str(),
                olm::CStringUtil::EscapeForLog(version, 256).c_str());
        entry.runtime = 1;
        entry.version = version;
    } else {
        entry.runtime += 1;
    }
    if (entry.runtime % kRuntimeSyncEvery == 0) {
        SysncToPluginRuntimeFile(name, entry);
    }
}

// A file that exists but cannot be used is set aside once
// as "plugin_runtime.data.bad" rather than overwritten with today's plugins only;
// entries of another shape are kept in the file as they are but not counted.
void CMergePluginHeartbeat::InitPluginRuntime() {
    *m_runtimeJson = Json::Value(Json::objectValue);
    const std::string path = GetPluginRunTimePath();
    if (!olm::CFileUtil::IsFile(path)) {
        if (olm::CFileUtil::IsExists(path)) {
            // Counts as missing and is left where it is: only a regular file is read.
            OLM_LOG(3, kLogSource, "plugin_runtime.data refused: %s: %s", path.c_str(),
                    olm::CFileUtil::WhyUnreadable(path).c_str());
        }
        return;
    }
    const long long size = olm::CFileUtil::GetFileSize(path);
    if (size <= 0) {
        return;
    }
    std::string text;
    Json::Value root;
    const bool usable = size <= static_cast<long long>(kMaxRuntimeFileBytes) &&
                        olm::CFileUtil::ReadFullFile(path, text, kMaxRuntimeFileBytes) &&
                        heartbeat::ParseBounded(text, kMaxRuntimeFileBytes, root) &&
                        root.isObject();
    if (!usable) {
        const std::string bad = path + ".bad";
        const bool moved = std::rename(path.c_str(), bad.c_str()) == 0;
        OLM_LOG(3, kLogSource, "plugin_runtime.data unreadable, %s, a new one is started",
                moved ? "renamed to plugin_runtime.data.bad" : "not renamed");
        return;
    }
    *m_runtimeJson = root;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& value = root[name];
        if (IsRunTimeEntry(value)) {
            m_mapPluginRunTime[name] =
                PluginRunTime{value["version"].asString(), value["runtime"].asUInt64()};
        }
    }
}

// Changes one entry in the kept JSON and writes all of it, so other plugins appear with their last
// synced counts, not their current ones. After a failed write the entry stays in memory and goes
// out with the next sync.
bool CMergePluginHeartbeat::SysncToPluginRuntimeFile(const std::string& name,
                                                     const PluginRunTime& runTime) {
    Json::Value entry(Json::objectValue);
    entry["version"] = runTime.version;
    entry["runtime"] = Json::UInt64(runTime.runtime);
    (*m_runtimeJson)[name] = entry;
    const bool written =
        olm::CFileUtil::WriteFileAtomic(GetPluginRunTimePath(), heartbeat::Styled(*m_runtimeJson));
    if (!written) {
        OLM_LOG(3, kLogSource, "plugin_runtime.data not written");
    }
    return written;
}

std::string CMergePluginHeartbeat::RuntimePathForTest() const {
    return GetPluginRunTimePath();
}

// An unknown name gives an empty version and 0. It does not load the file, so saved counts show up
// only after the first count has been made.
PluginRunTime CMergePluginHeartbeat::RunTimeForTest(const std::string& name) {
    olm::CMutexLockUtil lock(&m_mutex);
    auto it = m_mapPluginRunTime.find(name);
    return it == m_mapPluginRunTime.end() ? PluginRunTime() : it->second;
}

std::size_t CMergePluginHeartbeat::PendingCountForTest() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_mapPluginHeartbeat.size();
}
