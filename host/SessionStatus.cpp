#include "host/SessionStatus.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "common/ConfigKeyCheck.h"
#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "host/Config.h"

namespace {

// Health counter the module reports -> the total it adds to.
// (The drop counters are not among them: the buffer's own counts by priority and
// reason replace them.)
const std::pair<const char*, const char*> kHealthTotals[] = {
    {"network_send_msg_fail", "send_failed"},
    {"network_rx_err", "read_failed"},
    {"tcp_heartbeat_timeout", "silent_server"},
};

std::string Utc(int64_t seconds) {
    if (seconds <= 0) {
        return "never";
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the tm given to it, unlike gmtime with its shared static one, so concurrent
    // reports do not disturb each other.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Member(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void Member(Writer& w, const char* key, uint64_t value) {
    w.Key(key);
    w.Uint64(value);
}

// The array is taken by reference to keep its length in the type. A value's position in the JSON
// array is its priority.
void PerPriority(Writer& w, const char* key,
                 const uint64_t (&values)[CSessionStatus::kPriorities]) {
    w.Key(key);
    w.StartArray();
    for (uint64_t value : values) {
        w.Uint64(value);
    }
    w.EndArray();
}

// Values that begin 5, 0 give a text that begins "0=5 1=0"; the space comes before each item but
// the first.
std::string Join(const uint64_t (&values)[CSessionStatus::kPriorities]) {
    std::string out;
    for (int i = 0; i < CSessionStatus::kPriorities; ++i) {
        out += (i ? " " : "") + std::to_string(i) + "=" + std::to_string(values[i]);
    }
    return out;
}

// The spool's facts, as one member "spool"; none while it is off.
void SpoolMembers(Writer& w, const CSessionStatus::stSnapshot& s) {
    if (!s.spoolOn) {
        return;
    }
    w.Key("spool");
    w.StartObject();
    PerPriority(w, "messages", s.spoolCount);
    PerPriority(w, "bytes", s.spoolBytes);
    Member(w, "oldest_age_seconds", s.spoolOldestAgeSec);
    Member(w, "restored", s.spoolRestored);
    Member(w, "replayed", s.spoolReplayed);
    Member(w, "dropped_spool_full", s.spoolDroppedFull);
    Member(w, "dropped_aged", s.spoolDroppedAged);
    Member(w, "write_failed", s.spoolWriteFailed);
    w.EndObject();
}

template <typename Line> void SpoolLines(Line& line, const CSessionStatus::stSnapshot& s) {
    if (!s.spoolOn) {
        return;
    }
    line("spool messages", Join(s.spoolCount));
    line("spool bytes", Join(s.spoolBytes));
    line("spool oldest age", std::to_string(s.spoolOldestAgeSec) + " s");
    line("spool restored", std::to_string(s.spoolRestored));
    line("spool replayed", std::to_string(s.spoolReplayed));
    line("spool dropped spool_full", std::to_string(s.spoolDroppedFull));
    line("spool dropped aged", std::to_string(s.spoolDroppedAged));
    line("spool write failed", std::to_string(s.spoolWriteFailed));
}

} // namespace

CSessionStatus::CSessionStatus() {
    for (const auto& names : kHealthTotals) {
        // Creates each total at 0, so reports list it even before the first counter arrives.
        m_status.totals[names.second] = 0;
    }
}

bool CSessionStatus::SetState(enState state, int64_t now) {
    if (m_status.state == state) {
        return false;
    }
    m_status.state = state;
    m_status.since = now;
    return true;
}

void CSessionStatus::NotifyChange() {
    olm::CPlainMutexLockUtil lock(&m_listenerMutex);
    if (m_listener) {
        m_listener();
    }
}

void CSessionStatus::SetChangeListener(std::function<void()> listener) {
    olm::CPlainMutexLockUtil lock(&m_listenerMutex);
    m_listener = std::move(listener);
}

void CSessionStatus::SetConnecting(int64_t now) {
    bool changed = false;
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        changed = SetState(STATE_CONNECTING, now);
        m_status.nextAttempt = 0;
    }
    if (changed) {
        NotifyChange();
    }
}

void CSessionStatus::SetConnected(const std::string& domain, int port, const std::string& address) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_status.domain = domain;
    m_status.port = port;
    m_status.address = address;
}

void CSessionStatus::SetLoggedIn(int64_t now) {
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        SetState(STATE_LOGGED_IN, now);
        m_status.lastLogin = now;
        m_status.nextAttempt = 0;
    }
    NotifyChange(); // the time of the last login changed in any case
}

void CSessionStatus::SetDisconnected(int64_t now, const std::string& reason, int64_t nextAttempt) {
    bool changed = false;
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        changed = SetState(STATE_DISCONNECTED, now);
        if (changed) {
            ++m_status.reconnects;
        }
        m_status.lastError = reason;
        m_status.nextAttempt = nextAttempt;
    }
    if (changed) {
        NotifyChange();
    }
}

void CSessionStatus::SetConnectFailed(int64_t now, const std::string& error, int64_t nextAttempt) {
    bool changed = false;
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        changed = SetState(STATE_DISCONNECTED, now);
        m_status.lastError = error;
        m_status.nextAttempt = nextAttempt;
    }
    if (changed) {
        NotifyChange();
    }
}

// The values replace the stored ones and are not added to them. A priority outside the arrays is
// ignored.
void CSessionStatus::SetCounts(unsigned priority, uint64_t sent,
                               const uint64_t (&dropped)[kDropReasons]) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    if (priority < kPriorities) {
        m_status.sent[priority] = sent;
        for (int reason = 0; reason < kDropReasons; ++reason) {
            m_status.dropped[reason][priority] = dropped[reason];
        }
    }
}

void CSessionStatus::SetQueue(unsigned priority, uint64_t count, uint64_t bytes) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    if (priority < kPriorities) {
        m_status.queueCount[priority] = count;
        m_status.queueBytes[priority] = bytes;
    }
}

void CSessionStatus::SetSpool(const stSnapshot& spool) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_status.spoolOn = spool.spoolOn;
    std::copy(std::begin(spool.spoolCount), std::end(spool.spoolCount), m_status.spoolCount);
    std::copy(std::begin(spool.spoolBytes), std::end(spool.spoolBytes), m_status.spoolBytes);
    m_status.spoolOldestAgeSec = spool.spoolOldestAgeSec;
    m_status.spoolRestored = spool.spoolRestored;
    m_status.spoolReplayed = spool.spoolReplayed;
    m_status.spoolDroppedFull = spool.spoolDroppedFull;
    m_status.spoolDroppedAged = spool.spoolDroppedAged;
    m_status.spoolWriteFailed = spool.spoolWriteFailed;
}

// Values are added to the totals, so each call must pass what was counted since the previous one,
// not a running total.
void CSessionStatus::AddHealthCounters(const std::map<std::string, std::string>& counters) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    for (const auto& names : kHealthTotals) {
        auto it = counters.find(names.first);
        if (it == counters.end()) {
            continue;
        }
        char* end = nullptr;
        const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
        // Accepts a number only when at least one character was read and nothing follows it: "12"
        // counts, while "12x" and an empty text are skipped.
        if (end != it->second.c_str() && *end == '\0') {
            m_status.totals[names.second] += value;
        }
    }
}

CSessionStatus::stSnapshot CSessionStatus::Snapshot() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    // Returned by value, so the caller reads one consistent state after the lock is released.
    return m_status;
}

const char* CSessionStatus::StateName(enState state) {
    switch (state) {
    case STATE_CONNECTING:
        return "connecting";
    case STATE_LOGGED_IN:
        return "logged in";
    case STATE_DISCONNECTED:
        return "disconnected";
    }
    return "";
}

const char* CSessionStatus::DropReasonName(enDropReason reason) {
    // Indexed by enDropReason, so the order must follow the enumeration. A new reason without a
    // name here would leave a null pointer in the table.
    static const char* const kNames[kDropReasons] = {
        "oversize", "full", "empty", "evicted", "unsendable", "aged", "disconnect", "replaced"};
    return reason >= 0 && reason < kDropReasons ? kNames[reason] : "";
}

std::string CSessionStatus::ToJson(const stSnapshot& s,
                                   const std::vector<std::string>& localClients) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    Member(w, "state", StateName(s.state));
    Member(w, "since", static_cast<uint64_t>(s.since));
    Member(w, "domain", s.domain);
    Member(w, "port", static_cast<uint64_t>(s.port));
    Member(w, "address", s.address);
    Member(w, "last_login", static_cast<uint64_t>(s.lastLogin));
    Member(w, "machine_uuid", s.machineUuid);
    PerPriority(w, "queue_messages", s.queueCount);
    PerPriority(w, "queue_bytes", s.queueBytes);
    PerPriority(w, "sent", s.sent);
    for (bool refusals : {true, false}) {
        w.Key(refusals ? "refused" : "dropped");
        w.StartObject();
        for (int reason = 0; reason < kDropReasons; ++reason) {
            if (IsRefusal(static_cast<enDropReason>(reason)) == refusals) {
                PerPriority(w, DropReasonName(static_cast<enDropReason>(reason)),
                            s.dropped[reason]);
            }
        }
        w.EndObject();
    }
    for (const auto& [name, total] : s.totals) {
        Member(w, name.c_str(), total);
    }
    Member(w, "reconnects", s.reconnects);
    Member(w, "next_attempt", static_cast<uint64_t>(s.nextAttempt));
    Member(w, "local_clients", static_cast<uint64_t>(localClients.size()));
    w.Key("local_client_names");
    w.StartArray();
    for (const std::string& name : localClients) {
        w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    }
    w.EndArray();
    Member(w, "last_error", s.lastError);
    SpoolMembers(w, s);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CSessionStatus::ToText(const stSnapshot& s,
                                   const std::vector<std::string>& localClients) {
    std::string out;
    auto line = [&out](const std::string& name, const std::string& value) {
        out += name + ": " + value + "\n";
    };
    line("state", StateName(s.state));
    line("since", Utc(s.since));
    line("server", s.domain.empty()
                       ? "none"
                       : s.domain + ":" + std::to_string(s.port) + " (" + s.address + ")");
    line("last login", Utc(s.lastLogin));
    line("machine uuid", s.machineUuid.empty() ? "none" : s.machineUuid);
    line("queue messages", Join(s.queueCount));
    line("queue bytes", Join(s.queueBytes));
    line("sent", Join(s.sent));
    for (int reason = 0; reason < kDropReasons; ++reason) {
        const enDropReason r = static_cast<enDropReason>(reason);
        line(std::string(IsRefusal(r) ? "refused " : "dropped ") + DropReasonName(r),
             Join(s.dropped[reason]));
    }
    for (const auto& [name, total] : s.totals) {
        std::string label = name;
        std::replace(label.begin(), label.end(), '_', ' ');
        line(label, std::to_string(total));
    }
    line("reconnects", std::to_string(s.reconnects));
    if (s.state == STATE_DISCONNECTED) {
        line("next attempt", Utc(s.nextAttempt));
    }
    std::string clients = std::to_string(localClients.size());
    for (std::size_t i = 0; i < localClients.size(); ++i) {
        clients += (i ? ", " : " (") + CConfigKeyCheck::Quoted(localClients[i]);
    }
    line("local clients", clients + (localClients.empty() ? "" : ")"));
    line("last error", s.lastError.empty() ? "none" : s.lastError);
    SpoolLines(line, s);
    return out;
}

std::string CSessionStatus::Report(bool json, const std::vector<std::string>& localClients,
                                   enState* state) {
    stSnapshot snapshot;
    // Without a status object the default snapshot still yields a complete report, with the cause
    // in lastError.
    if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
        snapshot = status->Snapshot();
    } else {
        snapshot.lastError = "no network module";
    }
    // Filled in at report time, because the setters above do not store it.
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        snapshot.machineUuid = config->GetMachineUuid();
    }
    // state may be null. Otherwise it receives the state from the same snapshot as the report, so
    // the two agree.
    if (state != nullptr) {
        *state = snapshot.state;
    }
    return json ? ToJson(snapshot, localClients) : ToText(snapshot, localClients);
}
