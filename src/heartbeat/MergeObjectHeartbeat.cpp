#include "heartbeat/MergeObjectHeartbeat.h"

#include <set>
#include <vector>

#include <json/json.h>

#include "common/Singleton.h"
#include "heartbeat/HeartbeatJson.h"
#include "host/Config.h"
#include "host/MsgTransmitProxy.h"
#include "olm/GetTickClock.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/TimeUtil.h"
#include "protocol/Wire.h"

namespace {

const char* const kLogSource = "MergeObjectHeartbeat";
// Five hours, compared with wall-clock seconds in UpdateSystemInfo.
constexpr int64_t kInfoRefreshSec = 18000;
// What one object entry adds besides its members: keys, host facts, times.
constexpr std::size_t kObjectOverhead = 512;

// Null stands for both a missing member and a non-object parent, because Json::Value::find may not
// be called on arrays or scalars.
const Json::Value* Member(const Json::Value& object, const char* key) {
    return object.isObject() ? object.find(key, key + std::char_traits<char>::length(key))
                             : nullptr;
}

// The first of root, root."data", root."data"."data" that is an object with an
// array "pods".
const Json::Value* FindPodsHolder(const Json::Value& root) {
    const Json::Value* level = &root;
    // Depth 0 is the root, depths 1 and 2 the nested "data" values; a missing "data" makes level
    // null and ends the search early.
    for (int depth = 0; depth < 3 && level != nullptr && level->isObject(); ++depth) {
        const Json::Value* pods = Member(*level, "pods");
        if (pods != nullptr && pods->isArray()) {
            return level;
        }
        level = Member(*level, "data");
    }
    return nullptr;
}

// Only text is limited in length: a missing version or a number passes, a string of 129 bytes
// fails, and so does an array or object.
bool IsAcceptedVersion(const Json::Value* version) {
    if (version == nullptr || version->isNull() || version->isBool() || version->isNumeric()) {
        return true;
    }
    return version->isString() &&
           version->asString().size() <= CMergeObjectHeartbeat::kMaxNameBytes;
}

// Moves every member but "obj_id" of `from` into `to`, replacing equal names.
void MoveMembers(Json::Value& from, Json::Value& to) {
    for (auto it = from.begin(); it != from.end(); ++it) {
        const char* end = nullptr;
        const char* key = it.memberName(&end);
        // The key is taken by its two end pointers, since a JSON key may contain a zero byte that
        // would cut a C string short.
        std::string name(key, static_cast<std::size_t>(end - key));
        if (name != "obj_id") {
            to[name] = std::move(*it);
        }
    }
}

// A pod report that passed the checks: its pods and, for a plugin's report, the
// name and version each of its records carries.
struct PodReport {
    Json::Value* pods = nullptr;
    bool fromPlugin = false;
    std::string pluginName;
    const Json::Value* version = nullptr;
};

// False for a report without a pods holder and for a plugin's report breaking the
// name or version rules. `report` points into `root`.
bool ReadPodReport(Json::Value& root, PodReport& report) {
    const Json::Value* holder = FindPodsHolder(root);
    if (holder == nullptr) {
        return false;
    }
    const Json::Value* name = Member(*holder, "pluginName");
    report.fromPlugin = name != nullptr && name->isString();
    report.version = Member(*holder, "version");
    if (report.fromPlugin) {
        report.pluginName = name->asString();
        if (report.pluginName.size() > CMergeObjectHeartbeat::kMaxNameBytes ||
            !IsAcceptedVersion(report.version)) {
            return false;
        }
    }
    // The parsed report is this build's own: its pods are moved, not copied.
    report.pods = &(*const_cast<Json::Value*>(holder))["pods"];
    return true;
}

// What a pod adds: a plugin's pod with the plugin's name and version, any other
// pod with the members of its "data" object (or its own when it has none).
Json::Value PodRecord(const PodReport& report, Json::Value& pod) {
    Json::Value record(Json::objectValue);
    if (report.fromPlugin) {
        if (!report.pluginName.empty()) {
            record["pluginName"] = report.pluginName;
        }
        if (report.version != nullptr && !report.version->isNull()) {
            record["version"] = *report.version;
        }
        MoveMembers(pod, record);
    } else {
        const Json::Value* data = Member(pod, "data");
        MoveMembers(data != nullptr && data->isObject() ? pod["data"] : pod, record);
    }
    return record;
}

} // namespace

CMergeObjectHeartbeat::CMergeObjectHeartbeat() {
    // Started last, because a timer event may call into this object as soon as the timer runs.
    StartMergeTimer();
}

CMergeObjectHeartbeat::~CMergeObjectHeartbeat() {
    // Stops events while the members still exist; the base destructor would do it only after they
    // are gone.
    StopTimer();
}

void CMergeObjectHeartbeat::timeEvent(unsigned long timerId) {
    if (IsMergeTimer(timerId)) {
        SendMergedObjectHeartbeatMsg();
    }
}

bool CMergeObjectHeartbeat::IsObjectPodHeartbeatMsg(const std::string& type) const {
    return olm::CStringUtil::stringStartWith(type, "T_MSG_PLUGIN_POD_HEART_", true);
}

// True means stored, not sent. The inner scope gives the lock back before the send step takes it
// for itself.
bool CMergeObjectHeartbeat::PushObjectPodHeartbeatMsg(const std::string& type,
                                                      const std::string& text) {
    {
        olm::CMutexLockUtil lock(&m_mutex);
        if (!StorePending(m_mapPodHeartbeat, type, text, kMaxTypes, "object heartbeat")) {
            return false;
        }
    }
    SendMergedObjectHeartbeatMsg();
    return true;
}

// The lock is held for the whole send, so the due check admits one caller at a
// time and at most one merged message is built and sent at once.
void CMergeObjectHeartbeat::SendMergedObjectHeartbeatMsg() {
    olm::CMutexLockUtil lock(&m_mutex);
    IMsgTransmitInterface* transmit = GetMsgTransmitInstance();
    if (transmit == nullptr) {
        return;
    }
    const auto now = static_cast<uint64_t>(olm::CGetTickClock::GetOsClock());
    if (now - m_nLastSendClock <= MinSendGapMs()) {
        return;
    }
    const std::string text = GenerateMergedObjectHeartbeatMsg();
    m_nLastSendClock = now;
    if (text.empty()) {
        m_mapPodHeartbeat.clear();
        return;
    }
    if (transmit->SendNetMessage(CWire::kObjectHeartsType, text, std::string(),
                                 NET_QUEUE_PRIORITY_2, false)) {
        m_mapPodHeartbeat.clear();
        m_nLastSendMsTime = static_cast<uint64_t>(olm::CTimeUtil::GetMsTime());
    }
}

// The objects of one merge, in id order: plugin records and outer data per id.
struct CMergeObjectHeartbeat::MergeBuild {
    std::set<std::string> accepted;
    std::map<std::string, Json::Value> outer;
    std::map<std::string, Json::Value> plugins;
    // Estimated bytes so far. Members later replaced by a newer report stay counted, which keeps
    // the figure on the high side.
    std::size_t size = 0;
    std::size_t leftOut = 0;
    bool limitLogged = false;

    void AddReport(const std::string& text) {
        Json::Value root;
        PodReport report;
        if (heartbeat::ParseBounded(text, heartbeat::kMaxReportBytes, root) &&
            ReadPodReport(root, report)) {
            AddPods(report);
        }
    }

    // The first kMaxPodsPerReport pods, each object id once per report.
    void AddPods(const PodReport& report) {
        Json::Value& pods = *report.pods;
        std::set<std::string> seen;
        const Json::ArrayIndex count = std::min<Json::ArrayIndex>(
            pods.size(), static_cast<Json::ArrayIndex>(kMaxPodsPerReport));
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            Json::Value& pod = pods[i];
            const Json::Value* objId = Member(pod, "obj_id");
            if (objId == nullptr || !objId->isString()) {
                continue;
            }
            const std::string id = objId->asString();
            if (seen.insert(id).second) {
                AddPod(report, id, pod);
            }
        }
    }

    void AddPod(const PodReport& report, const std::string& id, Json::Value& pod) {
        const bool known = accepted.count(id) != 0;
        if (!known && !RoomForAnotherObject()) {
            return;
        }
        Json::Value record = PodRecord(report, pod);
        // Whatever would take the message past the frame limit is left out of
        // this merge; its sender reports again within the minute.
        const std::size_t recordSize =
            heartbeat::StyledSize(record, 4) + (known ? 0 : kObjectOverhead + id.size());
        if (size + recordSize > heartbeat::kMaxMergedBytes) {
            ++leftOut;
            return;
        }
        size += recordSize;
        accepted.insert(id);
        Store(id, std::move(record), report.fromPlugin);
    }

    bool RoomForAnotherObject() {
        if (accepted.size() < kMaxObjects) {
            return true;
        }
        if (!limitLogged) {
            olm::CLogMessage::GetInstance().WriteLogMessage(
                "object heartbeat output pod count reaches limit, truncate extra pods", 3);
            limitLogged = true;
        }
        return false;
    }

    // A plugin's record joins the object's list; any other's members join its outer data.
    void Store(const std::string& id, Json::Value record, bool fromPlugin) {
        if (fromPlugin) {
            Json::Value& records = plugins[id];
            if (records.isNull()) {
                records = Json::Value(Json::arrayValue);
            }
            records.append(std::move(record));
        } else {
            Json::Value& data = outer[id];
            if (data.isNull()) {
                data = Json::Value(Json::objectValue);
            }
            MoveMembers(record, data);
        }
    }

    Json::Value TakeOuter(const std::string& id) {
        auto found = outer.find(id);
        return found != outer.end() ? std::move(found->second) : Json::Value(Json::objectValue);
    }

    Json::Value TakePlugins(const std::string& id) {
        auto found = plugins.find(id);
        return found != plugins.end() ? std::move(found->second) : Json::Value(Json::arrayValue);
    }
};

std::string CMergeObjectHeartbeat::GenerateMergedObjectHeartbeatMsg() try {
    olm::CMutexLockUtil lock(&m_mutex);
    MergeBuild build;
    for (const auto& [type, text] : m_mapPodHeartbeat) {
        build.AddReport(text);
    }
    if (build.leftOut > 0) {
        OLM_LOG(3, kLogSource, "merged object heartbeat full, %zu pod entries left out",
                build.leftOut);
    }
    if (build.accepted.empty()) {
        return std::string();
    }
    return RenderMergedMessage(build);
} catch (...) {
    OLM_LOG(2, kLogSource, "merged object heartbeat not built");
    return std::string();
}

std::string CMergeObjectHeartbeat::RenderMergedMessage(MergeBuild& build) {
    UpdateSystemInfo();
    Json::Value root(Json::objectValue);
    root["pods"] = MergedPods(build);
    std::string text = heartbeat::Styled(root);
    // The size bound of the build is an upper estimate; this never fires unless it is wrong.
    if (text.size() > heartbeat::kMaxMergedBytes) {
        OLM_LOG(2, kLogSource, "merged heartbeat of %zu bytes not sent", text.size());
        return std::string();
    }
    return text;
}

// One entry per object: its outer data completed with the host facts and times,
// and its plugin records.
Json::Value CMergeObjectHeartbeat::MergedPods(MergeBuild& build) {
    const auto nowMs = static_cast<uint64_t>(olm::CTimeUtil::GetMsTime());
    const std::string curTime = heartbeat::LocalTimeNow();
    Json::Value pods(Json::arrayValue);
    for (const std::string& id : build.accepted) {
        Json::Value data = build.TakeOuter(id);
        FillPodOuterData(data, curTime, nowMs, m_nLastSendMsTime);
        data["plugins"] = build.TakePlugins(id);
        Json::Value entry(Json::objectValue);
        entry["obj_id"] = id;
        entry["data"] = std::move(data);
        pods.append(std::move(entry));
    }
    return pods;
}

// The three times overwrite whatever the reporter sent. `lastSendMs` is the wall time of the last
// successful send, 0 until there has been one.
void CMergeObjectHeartbeat::FillPodOuterData(Json::Value& data, const std::string& curTime,
                                             uint64_t nowMs, uint64_t lastSendMs) {
    data["curTime"] = curTime;
    data["curTimestamp"] = Json::UInt64(nowMs);
    data["last_send_time"] = Json::UInt64(lastSendMs);
    const std::pair<const char*, const std::string*> facts[] = {
        {"os_version", &m_podSysInfo.os_version},
        {"platform", &m_podSysInfo.platform},
        {"sysinfo", &m_podSysInfo.sysinfo},
        {"architecture", &m_podSysInfo.architecture},
    };
    // A reporter's own non-empty string is kept; a missing, empty or non-string value gives way to
    // the host's fact.
    for (const auto& [key, value] : facts) {
        const Json::Value* own = Member(data, key);
        if (own == nullptr || !own->isString() || own->asString().empty()) {
            data[key] = *value;
        }
    }
    // Filled only when absent, so a null or a number sent by the reporter stays.
    for (const char* key : {"orv_uid", "ip"}) {
        if (Member(data, key) == nullptr) {
            data[key] = "";
        }
    }
}

void CMergeObjectHeartbeat::UpdateSystemInfo() {
    const int64_t now = olm::CTimeUtil::GetCurrentDataTime();
    // Zero means never read. 17999 seconds after the last read the stored facts are kept, at 18000
    // they are read again.
    if (m_nLastInfoTime != 0 && now - m_nLastInfoTime < kInfoRefreshSec) {
        return;
    }
    m_nLastInfoTime = now;
    const heartbeat::UnameFacts facts = heartbeat::ReadUname();
    m_podSysInfo.platform = facts.platform;
    m_podSysInfo.sysinfo = facts.sysinfo;
    m_podSysInfo.architecture = facts.machine;
    // Cleared first, so that without a config object the value is empty rather than five hours
    // old.
    m_podSysInfo.os_version.clear();
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetSysInfo(m_podSysInfo.os_version);
    }
}

// Drops to zero after a successful send or a build that gave no text, and stays unchanged after a
// failed send.
std::size_t CMergeObjectHeartbeat::PendingCountForTest() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_mapPodHeartbeat.size();
}
