// Queueing side of the frame loop: messages from any thread into the buffer.
#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "session/FrameBudget.h"
#include "session/NetWork.h"
#include "session/TickNow.h"

namespace {

const char* const kLoginType = "T_MSG_LOGIN";

bool IsNewMode() {
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    return config != nullptr && config->IsUseNewMode();
}

} // namespace

bool CNetWork::SendNetMessage(const std::string& type, const std::string& data,
                              const std::string& traceId, enNetQueuePriority priority,
                              bool dropOnDisconnect) {
    return SendNetObjMessage(type, data, std::string(), traceId, priority, dropOnDisconnect);
}

bool CNetWork::SendNetObjMessage(const std::string& type, const std::string& data,
                                 const std::string& objId, const std::string& traceId,
                                 enNetQueuePriority priority, bool dropOnDisconnect) {
    return QueueNetMessage(type, data, objId, traceId, priority, dropOnDisconnect) ==
           IpcMsgResult::kQueued;
}

IpcMsgResult CNetWork::QueueNetMessage(const std::string& type, const std::string& data,
                                       const std::string& objId, const std::string& traceId,
                                       enNetQueuePriority priority, bool dropOnDisconnect) {
    if (static_cast<unsigned>(priority) > 4) {
        return IpcMsgResult::kRefused;
    }
    if (type.empty() || data.empty()) {
        m_sendBuffer.CountRefusedMessage(static_cast<unsigned>(priority),
                                         CTcpMessageBuffer::kDropEmpty);
        return IpcMsgResult::kEmpty;
    }
    // A message that cannot fit one frame would be written, end the session and be
    // sent again after every reconnect: it is refused here when its size tells,
    // else dropped when it is serialized.
    if (!IsNewMode() && !CFrameBudget::MayFitClassicFrame(type, data, objId, traceId)) {
        m_sendBuffer.CountRefusedMessage(static_cast<unsigned>(priority));
        return IpcMsgResult::kOversize;
    }
    __SendMessage message;
    message.strType = type;
    message.strData = data;
    message.strTraceId = traceId;
    message.strObjId = objId;
    message.bDropOnDisconnect = dropOnDisconnect;
    message.nPushClock = TickNow();

    bool queued = false;
    if (type == kLoginType) {
        __SendMessage first;
        queued = (m_sendBuffer.PeekFirstMsg(first, priority) && first.strType == kLoginType) ||
                 m_sendBuffer.PushMessage(message, priority, true, true);
    } else {
        queued = m_sendBuffer.PushMessage(message, priority, false, false);
    }
    if (queued) {
        return IpcMsgResult::kQueued;
    }
    // The buffer refuses a payload beyond its whole size limit, else for want of room.
    return data.size() > CTcpMessageBuffer::kMaxPayloadBytes ? IpcMsgResult::kOversize
                                                             : IpcMsgResult::kFull;
}
