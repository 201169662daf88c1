// The local IPC relay: messages of local agent processes to the server.
#include "common/RapidJson.h"
#include "heartbeat/HeartbeatJson.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/TimeUtil.h"
#include "protocol/Protocol.h"
#include "protocol/Wire.h"
#include "session/NetWork.h"

namespace {

const char* const kLogSource = "NetWork";
const char* const kLoginType = CWire::kLoginType;

bool IsFromVexa(const std::string& name) {
    return olm::CStringUtil::stringStartWith(name, "Vexa", false);
}

// A merger refuses a heartbeat beyond the report size, else one of a source past
// its source count.
IpcMsgResult HeartbeatResult(bool stored, const IpcMsgInfo& msg) {
    if (stored) {
        return IpcMsgResult::kQueued;
    }
    return msg.strData.size() > heartbeat::kMaxReportBytes ? IpcMsgResult::kOversize
                                                           : IpcMsgResult::kFull;
}

void AddMember(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key,
               const std::string& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

} // namespace

bool CNetWork::LocalRelay(const IpcMsgInfo& msg, IpcMsgResult& result, std::string& type,
                          enNetQueuePriority& priority) {
    if (m_mergePluginHeartbeat.IsPluginHearbeatMsg(msg.strType)) {
        result = HeartbeatResult(
            m_mergePluginHeartbeat.PushPluginHearbeatMsg(msg.strType, msg.strData), msg);
        return false;
    }
    if (m_mergeObjectHeartbeat.IsObjectPodHeartbeatMsg(msg.strType)) {
        result = HeartbeatResult(
            m_mergeObjectHeartbeat.PushObjectPodHeartbeatMsg(msg.strType, msg.strData), msg);
        return false;
    }
    result = IpcMsgResult::kRefused;
    if (IsFromVexa(msg.strSender)) {
        return false;
    }
    if (msg.bWithObjId) {
        if (msg.strType == kLoginType) {
            // The login is the session's own: queued under its type it would go past
            // the buffer's limits, hold back all other sending and replace the key.
            OLM_LOG(3, kLogSource, "refuse local T_MSG_LOGIN");
            return false;
        }
        type = msg.strType;
        priority = static_cast<enNetQueuePriority>(msg.nPriority);
        return true;
    }
    // The real type travels inside the data; the serializer finds it there. A login
    // found there would leave as one without passing the login gate.
    if (CProtocol::ScanInnerType(msg.strData) == kLoginType) {
        OLM_LOG(3, kLogSource, "refuse local T_MSG_LOGIN");
        return false;
    }
    type = CWire::kSubprocessType;
    priority = NET_QUEUE_PRIORITY_2;
    return true;
}

// The entry points run on the host's IPC threads; nothing may escape into the host.
// The result tells the local sender whether its message was queued.
IpcMsgResult CNetWork::IpcRecvMsg(const IpcMsgInfo& msg) try {
    IpcMsgResult result = IpcMsgResult::kRefused;
    std::string type;
    enNetQueuePriority priority = NET_QUEUE_PRIORITY_2;
    if (!LocalRelay(msg, result, type, priority)) {
        return result;
    }
    return QueueNetMessage(type, msg.strData, msg.bWithObjId ? msg.strObjId : std::string(),
                           std::string(), priority, false);
} catch (...) {
    OLM_LOG(2, kLogSource, "relay of a local message failed");
    return IpcMsgResult::kRefused;
}

// As IpcRecvMsg for each, in order, but the spooled ones in a row share one spool
// transaction, committed before this returns.
void CNetWork::IpcRecvMsgs(const std::vector<const IpcMsgInfo*>& msgs,
                           std::vector<IpcMsgResult>& results) try {
    results.assign(msgs.size(), IpcMsgResult::kRefused);
    std::vector<__SendMessage> messages(msgs.size());
    std::vector<CTcpMessageBuffer::stSpoolPush> pushes;
    std::vector<size_t> positions;
    auto flush = [&] {
        m_sendBuffer.PushSpooledBatch(pushes);
        for (size_t k = 0; k < pushes.size(); ++k) {
            const size_t i = positions[k];
            results[i] = QueueResult(pushes[k].queued, messages[i].strData.size());
        }
        pushes.clear();
        positions.clear();
    };
    for (size_t i = 0; i < msgs.size(); ++i) {
        const IpcMsgInfo& msg = *msgs[i];
        std::string type;
        enNetQueuePriority priority = NET_QUEUE_PRIORITY_2;
        if (!LocalRelay(msg, results[i], type, priority) ||
            !PrepareNetMessage(type, msg.strData, msg.bWithObjId ? msg.strObjId : std::string(),
                               std::string(), priority, false, messages[i], results[i])) {
            continue;
        }
        if (!IsSpooledPush(messages[i])) {
            flush(); // what came before it is queued first
            results[i] = QueueResult(PushPrepared(messages[i], static_cast<unsigned>(priority)),
                                     messages[i].strData.size());
            continue;
        }
        pushes.push_back({&messages[i], static_cast<unsigned>(priority), false});
        positions.push_back(i);
    }
    flush();
} catch (...) {
    OLM_LOG(2, kLogSource, "relay of local messages failed");
}

void CNetWork::IpcRecvData(unsigned int kind, const char* data, int length) try {
    if (kind != IPC_EVENT_CLIENT_GONE || data == nullptr || length <= 0) {
        return;
    }
    const std::string name(data, static_cast<size_t>(length));
    if (IsFromVexa(name)) {
        return;
    }
    OLM_LOG(4, kLogSource, "%s close", olm::CStringUtil::EscapeForLog(name).c_str());

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    AddMember(writer, "info", "disconnect");
    AddMember(writer, "client_name", name);
    AddMember(writer, "current_time",
              olm::CTimeUtil(olm::CTimeUtil::GetCurrentDataTime()).ToString("%Y-%m-%d %H:%M:%S"));
    writer.EndObject();
    if (!writer.IsComplete()) {
        return;
    }
    SendNetMessage(CWire::kIpcEventType, std::string(buffer.GetString(), buffer.GetSize()),
                   std::string(), NET_QUEUE_PRIORITY_1, false);
} catch (...) {
    OLM_LOG(2, kLogSource, "relay of a client event failed");
}
