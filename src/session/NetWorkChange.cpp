// The session's changes, told once each: in the log for the operator, and in the
// host's status record for `tarvo-ipc status` and the metrics file.
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/SessionStatus.h"
#include "olm/LogMessage.h"
#include "olm/Resolver.h"
#include "olm/StringUtil.h"
#include "olm/TimeUtil.h"
#include "protocol/ProtocolKey.h"
#include "session/NetWork.h"

namespace {

const char* const kLogSource = "NetWork";
constexpr unsigned long kQueueStatsEveryLoops = 10;

// The buffer's drop reasons as the status record names them.
constexpr std::pair<CTcpMessageBuffer::DropReason, CSessionStatus::enDropReason> kDropReasons[] = {
    {CTcpMessageBuffer::kDropOversize, CSessionStatus::DROP_OVERSIZE},
    {CTcpMessageBuffer::kDropFull, CSessionStatus::DROP_FULL},
    {CTcpMessageBuffer::kDropEmpty, CSessionStatus::DROP_EMPTY},
    {CTcpMessageBuffer::kDropEvicted, CSessionStatus::DROP_EVICTED},
    {CTcpMessageBuffer::kDropUnsendable, CSessionStatus::DROP_UNSENDABLE},
    {CTcpMessageBuffer::kDropAged, CSessionStatus::DROP_AGED},
    {CTcpMessageBuffer::kDropDisconnect, CSessionStatus::DROP_DISCONNECT},
    {CTcpMessageBuffer::kDropReplaced, CSessionStatus::DROP_REPLACED},
};
static_assert(std::size(kDropReasons) == CTcpMessageBuffer::kDropReasonCount &&
                  std::size(kDropReasons) == CSessionStatus::kDropReasons,
              "every drop reason of the buffer has its name in the status record");

CSessionStatus* Status() {
    return CSingleton<CSessionStatus>::GetInstance();
}

int TcpPort() {
    int32_t port = 80;
    if (CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance()) {
        config->GetTcpSrvPort(port);
    }
    return port;
}

int64_t Now() {
    return olm::CTimeUtil::GetCurrentDataTime();
}

} // namespace

void CNetWork::NoteConnectFailed(const std::string& candidate, const std::string& target,
                                 int port) {
    const int code = m_tcpsocket.LastError();
    std::string error = code != 0 ? m_tcpsocket.LastErrorText() : "no address answered";
    if (code == 0 && target == candidate && !olm::IsAddressLiteral(candidate)) {
        error = "the name does not resolve";
    }
    const uint32_t due = NextAttemptDueSec();
    OLM_LOG(3, kLogSource, "connect to %s (address %s, port %d) failed: %s; next attempt in %u s",
            olm::CStringUtil::EscapeForLog(candidate).c_str(),
            olm::CStringUtil::EscapeForLog(target).c_str(), port,
            olm::CStringUtil::EscapeForLog(error).c_str(), due);
    if (CSessionStatus* status = Status()) {
        status->SetConnectFailed(
            Now(), "connect to " + candidate + ":" + std::to_string(port) + " failed: " + error,
            Now() + due);
    }
}

// Under the session lock, on whichever thread saw the loss; the line waits for
// the reconnect timer, which alone knows when it tries again. The record gets
// the attempt as due from the timer's next pass on, so it never says "never".
void CNetWork::NoteLost(const char* reason) {
    m_strLossToAnnounce = "session to " + olm::CStringUtil::EscapeForLog(m_strCurTcpDomain) + ":" +
                          std::to_string(TcpPort()) + " (" +
                          olm::CStringUtil::EscapeForLog(m_strCurTcpAddress) +
                          ") lost: " + olm::CStringUtil::EscapeForLog(reason);
    m_bLossToAnnounce = true;
    m_bLoggedIn = false;
    m_bLoginAnswered = true;
    if (CSessionStatus* status = Status()) {
        status->SetDisconnected(Now(), reason, Now() + NextAttemptDueSec());
    }
}

// Takes the session lock only when a loss waits to be told: a pass while
// connected returns at once, whatever holds the lock.
void CNetWork::AnnounceLoss() {
    if (!m_bLossToAnnounce.load()) {
        return;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    AnnounceLossLocked();
}

void CNetWork::AnnounceLossLocked() {
    if (m_strLossToAnnounce.empty()) {
        return;
    }
    // This pass is the first of those counted.
    const uint32_t due = NextAttemptDueSec() - 1;
    OLM_LOG(3, kLogSource, "%s; next attempt in %u s", m_strLossToAnnounce.c_str(), due);
    m_strLossToAnnounce.clear();
    m_bLossToAnnounce = false;
    if (CSessionStatus* status = Status()) {
        const CSessionStatus::stSnapshot now = status->Snapshot();
        status->SetDisconnected(Now(), now.lastError, Now() + due);
    }
}

void CNetWork::CopyCounts(CSessionStatus& status) {
    for (unsigned priority = 0; priority < CTcpMessageBuffer::kQueueCount; ++priority) {
        const CTcpMessageBuffer::stPriorityCounts counts = m_sendBuffer.CountsOf(priority);
        uint64_t dropped[CSessionStatus::kDropReasons] = {};
        for (const auto& [from, to] : kDropReasons) {
            dropped[to] = counts.dropped[from];
        }
        status.SetCounts(priority, counts.sent, dropped);
    }
}

// The counts and queue depths need only the buffer's lock (the depths, which walk
// the queues, every few passes; the counts when they changed); the session lock is
// taken only while connected, so a pass never waits for a Connect in progress.
void CNetWork::NoteSessionPass() {
    NoteBufferState(m_nLoopCount.Get() % kQueueStatsEveryLoops == 0);
    if (!m_bConnected.Get()) {
        return;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    if (m_bLoginAnswered || CProtocolKey::GetInstance()->IsWaitForLoginKey()) {
        return;
    }
    m_bLoginAnswered = true;
    if (!m_bLoggedIn) {
        m_bLoggedIn = true;
        OLM_LOG(4, kLogSource, "logged in to %s:%d (%s)",
                olm::CStringUtil::EscapeForLog(m_strCurTcpDomain).c_str(), TcpPort(),
                olm::CStringUtil::EscapeForLog(m_strCurTcpAddress).c_str());
    }
    if (CSessionStatus* status = Status()) {
        status->SetLoggedIn(Now());
    }
}

void CNetWork::NoteBufferState(bool depths) {
    CSessionStatus* status = Status();
    for (unsigned priority = 0;
         status != nullptr && depths && priority < CTcpMessageBuffer::kQueueCount; ++priority) {
        uint64_t count = 0, bytes = 0;
        m_sendBuffer.GetQueueStats(priority, count, bytes);
        status->SetQueue(priority, count, bytes);
    }
    // Read before the counts: a change while they are copied is copied again
    // next pass.
    const uint64_t countsVersion = m_sendBuffer.CountsVersion();
    if (status != nullptr && (status != m_pCountsCopiedTo || countsVersion != m_nCountsCopied)) {
        CopyCounts(*status);
        m_pCountsCopiedTo = status;
        m_nCountsCopied = countsVersion;
    }
    if (depths && status != nullptr) {
        ReportSpool(*status);
    }
}
