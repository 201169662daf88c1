// Queueing side of the frame loop: messages from any thread into the buffer.
#include <algorithm>
#include <exception>
#include <iterator>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/SessionStatus.h"
#include "olm/LogMessage.h"
#include "olm/ToolUtil.h"
#include "protocol/Wire.h"
#include "session/FrameBudget.h"
#include "session/NetWork.h"
#include "session/SendSpool.h"
#include "session/TickNow.h"

namespace {

const char* const kLogSource = "NetWork";
const char* const kLoginType = CWire::kLoginType;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kHourMs = 3600000;

} // namespace

bool CNetWork::SendNetMessage(const std::string& type, const std::string& data,
                              const std::string& traceId, enNetQueuePriority priority,
                              bool dropOnDisconnect) {
    return SendNetObjMessage(type, data, std::string(), traceId, priority, dropOnDisconnect);
}

bool CNetWork::SendNetObjMessage(const std::string& type, const std::string& data,
                                 const std::string& objId, const std::string& traceId,
                                 enNetQueuePriority priority, bool dropOnDisconnect) {
    // Other modules call this: no exception (an allocation that fails) leaves it.
    try {
        return QueueNetMessage(type, data, objId, traceId, priority, dropOnDisconnect) ==
               IpcMsgResult::kQueued;
    } catch (const std::exception& error) {
        OLM_LOG(2, kLogSource, "message not queued: %s", error.what());
    } catch (...) {
        OLM_LOG(2, kLogSource, "message not queued");
    }
    return false;
}

IpcMsgResult CNetWork::QueueNetMessage(const std::string& type, const std::string& data,
                                       const std::string& objId, const std::string& traceId,
                                       enNetQueuePriority priority, bool dropOnDisconnect) {
    __SendMessage message;
    IpcMsgResult refusal = IpcMsgResult::kRefused;
    if (!PrepareNetMessage(type, data, objId, traceId, priority, dropOnDisconnect, message,
                           refusal)) {
        return refusal;
    }
    return QueueResult(PushPrepared(message, static_cast<unsigned>(priority)), data.size());
}

bool CNetWork::PrepareNetMessage(const std::string& type, const std::string& data,
                                 const std::string& objId, const std::string& traceId,
                                 enNetQueuePriority priority, bool dropOnDisconnect,
                                 __SendMessage& message, IpcMsgResult& refusal) {
    if (static_cast<unsigned>(priority) > 4) {
        refusal = IpcMsgResult::kRefused;
        return false;
    }
    if (type.empty() || data.empty()) {
        m_sendBuffer.CountRefusedMessage(static_cast<unsigned>(priority),
                                         CTcpMessageBuffer::kDropEmpty);
        refusal = IpcMsgResult::kEmpty;
        return false;
    }
    // A message that cannot fit one frame would be written, end the session and be
    // sent again after every reconnect: it is refused here when its size tells,
    // else dropped when it is serialized.
    if (!IsNewMode() && !CFrameBudget::MayFitClassicFrame(type, data, objId, traceId)) {
        m_sendBuffer.CountRefusedMessage(static_cast<unsigned>(priority));
        refusal = IpcMsgResult::kOversize;
        return false;
    }
    message.strType = type;
    message.strData = data;
    message.strTraceId = traceId;
    message.strObjId = objId;
    message.bDropOnDisconnect = dropOnDisconnect;
    message.nPushClock = TickNow();
    return true;
}

bool CNetWork::IsSpooledPush(const __SendMessage& message) {
    return message.strType != kLoginType && m_sendBuffer.HasSpool() &&
           CSendSpool::IsSpoolable(message.strType, message.bDropOnDisconnect);
}

bool CNetWork::PushPrepared(__SendMessage& message, unsigned priority) {
    if (message.strType == kLoginType) {
        __SendMessage first;
        return (m_sendBuffer.PeekFirstMsg(first, priority) && first.strType == kLoginType) ||
               m_sendBuffer.PushMessage(message, priority, true, true);
    }
    if (IsSpooledPush(message)) {
        return m_sendBuffer.PushSpooled(message, priority);
    }
    return m_sendBuffer.PushMessage(message, priority, false, false);
}

IpcMsgResult CNetWork::QueueResult(bool queued, size_t dataBytes) {
    if (queued) {
        return IpcMsgResult::kQueued;
    }
    // The buffer refuses a payload beyond its whole size limit, else for want of room.
    return dataBytes > CTcpMessageBuffer::kMaxPayloadBytes ? IpcMsgResult::kOversize
                                                           : IpcMsgResult::kFull;
}

void CNetWork::AttachSpool(CNetWorkConfig& config) {
    const int64_t mb = config.GetSpoolMb();
    if (mb <= 0) {
        return;
    }
    CTcpMessageBuffer::stSpoolSettings settings;
    settings.dir = olm::CToolUtil::GetApplicationDirPath() + "/spool";
    settings.maxBytes = static_cast<uint64_t>(mb * kMiB);
    settings.maxAgeMs = config.GetSpoolMaxAgeHours() * kHourMs;
    std::string error;
    std::vector<std::string> notes;
    const bool attached = m_sendBuffer.AttachSpool(settings, error, notes);
    for (const std::string& note : notes) {
        OLM_LOG(3, kLogSource, "%s", note.c_str());
    }
    if (!attached) {
        OLM_LOG(2, kLogSource, "send spool off: %s; messages are kept in memory only",
                error.c_str());
        return;
    }
    const CTcpMessageBuffer::stSpoolStats stats = m_sendBuffer.SpoolStats();
    OLM_LOG(3, kLogSource, "send spool %s: %llu MiB, %llu messages restored", settings.dir.c_str(),
            static_cast<unsigned long long>(mb), static_cast<unsigned long long>(stats.restored));
}

void CNetWork::ReportSpool(CSessionStatus& status) {
    if (!m_sendBuffer.HasSpool()) {
        return;
    }
    const CTcpMessageBuffer::stSpoolStats stats = m_sendBuffer.SpoolStats();
    CSessionStatus::stSnapshot spool;
    spool.spoolOn = stats.on;
    std::copy(std::begin(stats.count), std::end(stats.count), spool.spoolCount);
    std::copy(std::begin(stats.bytes), std::end(stats.bytes), spool.spoolBytes);
    spool.spoolOldestAgeSec = static_cast<uint64_t>(stats.oldestAgeSec);
    spool.spoolRestored = stats.restored;
    spool.spoolReplayed = stats.replayed;
    spool.spoolDroppedFull = stats.droppedFull;
    spool.spoolDroppedAged = stats.droppedAged;
    spool.spoolWriteFailed = stats.writeFailed;
    status.SetSpool(spool);
}
