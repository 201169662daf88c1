/*
 * Turns the stored pod reports into one JSON message keyed by object id and hands it to the
 * transmit interface. A push and the timer both end in the same send step, which checks that a
 * message is due, builds the text, and clears the reports once they are sent or yield nothing. The
 * build has two passes: it collects qualifying pods per id within count and size limits, then
 * writes one entry per id. One mutex guards reports, send times and host facts; nested calls lock
 * it again on the same thread, so it has to be recursive.
 */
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

// Working state of one merge. An id enters `accepted` only together with a record in `outer` or
// `plugins`, so the second pass can walk `accepted` alone.
struct Build {
    std::set<std::string> accepted;
    std::map<std::string, Json::Value> outer;
    std::map<std::string, Json::Value> plugins;
    // Estimated bytes so far. Members later replaced by a newer report stay counted, which keeps
    // the figure on the high side.
    std::size_t size = 0;
    std::size_t leftOut = 0;
    bool limitLogged = false;
};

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
    // Moved before the outcome is known, so a failed send or an empty build also waits a full gap
    // before the next try.
    m_nLastSendClock = now;
    if (text.empty()) {
        m_mapPodHeartbeat.clear();
        return;
    }
    // On failure the reports stay and are rebuilt next time, with any newer text of the same type
    // in place of the old.
    if (transmit->SendNetMessage("T_MSG_OBJECT_HEARTS", text, std::string(), NET_QUEUE_PRIORITY_2,
                                 false)) {
        m_mapPodHeartbeat.clear();
        m_nLastSendMsTime = static_cast<uint64_t>(olm::CTimeUtil::GetMsTime());
    }
}

std::string CMergeObjectHeartbeat::GenerateMergedObjectHeartbeatMsg() try {
    olm::CMutexLockUtil lock(&m_mutex);
    Build build;
    // Runs in the order of the type names. The build alters only its parsed copies, so the stored
    // texts remain usable for another try.
    for (const auto& [type, text] : m_mapPodHeartbeat) {
        Json::Value root;
        if (!heartbeat::ParseBounded(text, heartbeat::kMaxReportBytes, root)) {
            continue;
        }
        const Json::Value* holder = FindPodsHolder(root);
        if (holder == nullptr) {
            continue;
        }
        const Json::Value* name = Member(*holder, "pluginName");
        // A string "pluginName", even an empty one, makes this a plugin report whose pods become
        // records under "plugins"; otherwise the pods supply outer data.
        const bool pluginReport = name != nullptr && name->isString();
        const Json::Value* version = Member(*holder, "version");
        std::string pluginName;
        if (pluginReport) {
            pluginName = name->asString();
            if (pluginName.size() > kMaxNameBytes || !IsAcceptedVersion(version)) {
                continue;
            }
        }
        // The parsed report is this build's own: its pods are moved, not copied.
        Json::Value& pods = (*const_cast<Json::Value*>(holder))["pods"];
        // Within one report the first pod with an id wins, even if it is then left out for size.
        // The same id in another report is still merged.
        std::set<std::string> seen;
        // Counts positions, not valid pods: of 600 entries the first 500 are read, including those
        // skipped for lacking an "obj_id".
        const Json::ArrayIndex count = std::min<Json::ArrayIndex>(
            pods.size(), static_cast<Json::ArrayIndex>(kMaxPodsPerReport));
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            Json::Value& pod = pods[i];
            const Json::Value* objId = Member(pod, "obj_id");
            if (objId == nullptr || !objId->isString()) {
                continue;
            }
            const std::string id = objId->asString();
            if (!seen.insert(id).second) {
                continue;
            }
            // With 500 ids accepted, a new id is dropped but further data for an accepted one
            // still goes in.
            const bool known = build.accepted.count(id) != 0;
            if (!known && build.accepted.size() >= kMaxObjects) {
                if (!build.limitLogged) {
                    olm::CLogMessage::GetInstance().WriteLogMessage(
                        "object heartbeat output pod count reaches limit, truncate extra pods", 3);
                    build.limitLogged = true;
                }
                continue;
            }
            Json::Value addition(Json::objectValue);
            if (pluginReport) {
                if (!pluginName.empty()) {
                    addition["pluginName"] = pluginName;
                }
                if (version != nullptr && !version->isNull()) {
                    addition["version"] = *version;
                }
                // Runs after the two assignments above, so a pod's own "pluginName" or "version"
                // replaces that of the report.
                MoveMembers(pod, addition);
            } else {
                // The pod's "data" object is used where there is one, otherwise the pod's own
                // members; "obj_id" is dropped either way.
                const Json::Value* data = Member(pod, "data");
                MoveMembers(data != nullptr && data->isObject() ? pod["data"] : pod, addition);
            }
            // Whatever would take the message past the frame limit is left out of
            // this merge; its sender reports again within the minute.
            const std::size_t size =
                heartbeat::StyledSize(addition, 4) + (known ? 0 : kObjectOverhead + id.size());
            // A new id of 10 bytes costs its members plus 522; a second record for that id costs
            // only its members. Smaller pods after a refused one may still fit.
            if (build.size + size > heartbeat::kMaxMergedBytes) {
                ++build.leftOut;
                continue;
            }
            build.size += size;
            build.accepted.insert(id);
            if (pluginReport) {
                Json::Value& records = build.plugins[id];
                if (records.isNull()) {
                    records = Json::Value(Json::arrayValue);
                }
                records.append(std::move(addition));
            } else {
                Json::Value& outer = build.outer[id];
                if (outer.isNull()) {
                    outer = Json::Value(Json::objectValue);
                }
                // When two reports name the same outer member, the one whose type sorts later
                // wins.
                MoveMembers(addition, outer);
            }
        }
    }
    if (build.leftOut > 0) {
        OLM_LOG(3, kLogSource, "merged object heartbeat full, %zu pod entries left out",
                build.leftOut);
    }
    if (build.accepted.empty()) {
        return std::string();
    }
    UpdateSystemInfo();
    const auto nowMs = static_cast<uint64_t>(olm::CTimeUtil::GetMsTime());
    const std::string curTime = heartbeat::LocalTimeNow();
    Json::Value pods(Json::arrayValue);
    for (const std::string& id : build.accepted) {
        auto outer = build.outer.find(id);
        // An object known only from plugin reports has no outer data and starts from an empty
        // object.
        Json::Value data =
            outer != build.outer.end() ? std::move(outer->second) : Json::Value(Json::objectValue);
        FillPodOuterData(data, curTime, nowMs, m_nLastSendMsTime);
        auto records = build.plugins.find(id);
        // Set after the outer data is filled, so a "plugins" member sent by a reporter is
        // replaced. Objects without records get an empty array.
        data["plugins"] = records != build.plugins.end() ? std::move(records->second)
                                                         : Json::Value(Json::arrayValue);
        Json::Value entry(Json::objectValue);
        entry["obj_id"] = id;
        entry["data"] = std::move(data);
        pods.append(std::move(entry));
    }
    Json::Value root(Json::objectValue);
    root["pods"] = std::move(pods);
    std::string text = heartbeat::Styled(root);
    // The size bound above is an upper estimate; this never fires unless it is wrong.
    if (text.size() > heartbeat::kMaxMergedBytes) {
        OLM_LOG(2, kLogSource, "merged heartbeat of %zu bytes not sent", text.size());
        return std::string();
    }
    return text;
} catch (...) {
    // The locals, this function's lock among them, are already destroyed here. The empty result
    // makes the send step drop the stored reports.
    OLM_LOG(2, kLogSource, "merged object heartbeat not built");
    return std::string();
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
