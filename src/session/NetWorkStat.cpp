// Message statistics and health reporting.
#include <ctime>

#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "host/Config.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/ThreadUtil.h"
#include "olm/TimeUtil.h"
#include "protocol/Wire.h"
#include "session/NetWork.h"

namespace {

const char* const kLogSource = "NetWork";
constexpr int64_t kDaySec = 86400;
// A next report this far ahead means the wall clock was set back.
constexpr int64_t kSetBackSec = 2 * kDaySec;
constexpr std::size_t kTypePrefixLength = sizeof(CWire::kTypePrefix) - 1;

void AddString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key,
               const std::string& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

} // namespace

void CNetWork::StartStatMsgType() {
    {
        olm::CMutexLockUtil lock(&m_mutex);
        m_mapMsgStat.clear();
        for (const char* key : {"NETSTAT", "PROC", "FILE_EVENT", "BIN_INFO", "WARN"}) {
            m_mapMsgStat[key] = _stMsgStat();
        }
    }
    const auto r = static_cast<uint32_t>(olm::CThreadUtil::GetRandom());
    m_nStatSecondOfDay = static_cast<int>(3600 + r % 3600); // 01:00:00 to 01:59:59
    m_nNextStatTime = NextLocalDayAt(olm::CTimeUtil::GetCurrentDataTime(), m_nStatSecondOfDay);
    // The agent_config test setting "stat_report_now" makes the first report due
    // at once.
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr && config->GetValue("stat_report_now") == "1") {
        m_nNextStatTime = olm::CTimeUtil::GetCurrentDataTime();
    }
    OLM_LOG(4, kLogSource, "network msg stat report at %s",
            olm::CTimeUtil(m_nNextStatTime).ToString("%Y-%m-%d %H:%M:%S").c_str());
}

void CNetWork::SetStatTimeOfDayForTest(int secondOfDay) {
    m_nStatSecondOfDay = secondOfDay;
    m_nNextStatTime = NextLocalDayAt(olm::CTimeUtil::GetCurrentDataTime(), secondOfDay);
}

void CNetWork::ReportMsgInfo() {
    const int64_t now = olm::CTimeUtil::GetCurrentDataTime();
    const int64_t next = m_nNextStatTime;
    if (now < next && next < now + kSetBackSec) {
        return;
    }
    std::string text;
    {
        olm::CMutexLockUtil lock(&m_mutex);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartArray();
        for (const auto& [key, stat] : m_mapMsgStat) {
            writer.StartObject();
            AddString(writer, "msg_type", key);
            AddString(writer, "pkt_cnt", std::to_string(stat.nPktCnt));
            AddString(writer, "bytes", std::to_string(stat.nBytes));
            writer.EndObject();
        }
        writer.EndArray();
        // The counts are cleared only once the report holds them: a failed
        // write keeps them for the next minute's try.
        if (!writer.IsComplete()) {
            OLM_LOG(2, kLogSource, "msg stat report not written");
            return;
        }
        text.assign(buffer.GetString(), buffer.GetSize());
        for (auto& entry : m_mapMsgStat) {
            entry.second = _stMsgStat();
        }
    }
    SendNetMessage(CWire::kMsgStatInfoType, text, std::string(), NET_QUEUE_PRIORITY_4, false);
    // The report keeps its local time of day and moves to the local day after now,
    // so a clock moved by days gives one report, not one per missed day.
    m_nNextStatTime = NextLocalDayAt(now, m_nStatSecondOfDay);
}

// Local calendar days, not days of 86400 s: a change of daylight saving time
// keeps the report's local time, and east of UTC a report checked after 00:00 UTC
// still falls on the next local day. mktime picks one of a repeated hour.
int64_t CNetWork::NextLocalDayAt(int64_t now, int secondOfDay) {
    struct tm local {};
    if (!olm::CTimeUtil::ToLocalTm(now, local)) {
        return now + kDaySec;
    }
    local.tm_mday += 1;
    local.tm_hour = secondOfDay / 3600;
    local.tm_min = (secondOfDay % 3600) / 60;
    local.tm_sec = secondOfDay % 60;
    local.tm_isdst = -1;
    const int64_t next = olm::CTimeUtil::FromLocalTm(local);
    return next > now ? next : now + kDaySec;
}

void CNetWork::StatMsgInfoForTest(const std::string& type, uint64_t bytes) {
    olm::CMutexLockUtil lock(&m_mutex);
    StatMsgInfoLocked(type, bytes);
}

void CNetWork::StatMsgInfoLocked(const std::string& type, uint64_t bytes) {
    if (type.size() <= kTypePrefixLength) {
        return;
    }
    auto it = m_mapMsgStat.find(type.substr(kTypePrefixLength));
    if (it == m_mapMsgStat.end()) {
        return;
    }
    it->second.nPktCnt += 1;
    it->second.nBytes += bytes;
}

// Runs on the host's health poll. Every counter is fetched and cleared in one
// atomic step or under the buffer lock only: the poll never waits behind the
// session lock (a connect or a uuid request may hold it for seconds).
bool CNetWork::GetExceptionInfo(std::map<std::string, std::string>& out) {
    const uint64_t heartbeatTimeouts = m_nHeartbeatTimeoutCount.exchange(0);
    const uint64_t recvErrors = m_nRecvErrCount.exchange(0);
    const uint64_t drops = m_sendBuffer.FetchAndClearDropCount();
    const uint64_t disconnectDrops = m_sendBuffer.FetchAndClearDisconnectDropCount();
    const auto sendFails = static_cast<uint64_t>(m_nSendFailCount.Set(0));

    InsertNoZeroException(out, "network_rx_err", std::to_string(recvErrors));
    InsertNoZeroException(out, "network_tx_drop", std::to_string(disconnectDrops));
    InsertNoZeroException(out, "network_tx_overflow", std::to_string(drops));
    InsertNoZeroException(out, "network_recv_buff_size", std::to_string(m_nRecvBuffSize.load()));
    InsertNoZeroException(out, "network_send_msg_fail", std::to_string(sendFails));
    InsertNoZeroException(out, "network_send_buff_size",
                          std::to_string(m_sendBuffer.GetBufferSize()));
    InsertNoZeroException(out, "tcp_heartbeat_timeout", std::to_string(heartbeatTimeouts));
    return (heartbeatTimeouts | recvErrors | drops | disconnectDrops | sendFails) != 0;
}

void CNetWork::InsertNoZeroException(std::map<std::string, std::string>& out,
                                     const std::string& key, const std::string& value) {
    if (value != "0") {
        out.emplace(key, value);
    }
}

// The runtime's formatter replaces its output, so each part is formatted on its
// own and the two are joined.
std::string CNetWork::GetMonitorInfo() {
    std::string buffers;
    olm::CStringUtil::strprintf(buffers, "NetWork==>SendListCountSize:%u,SendListLengthSize:%u",
                                m_sendBuffer.GetBufferMsgCount(), m_sendBuffer.GetBufferSize());
    std::string receive;
    olm::CStringUtil::strprintf(receive, "NetWork==>BuffEventRecvBuffSize:%u",
                                static_cast<unsigned>(m_nRecvBuffSize.load()));
    return buffers + "," + receive;
}
