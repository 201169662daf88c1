// The frame send and receive loop: queued messages out as frames, frames in to the
// dispatch thread, keep-alives answered. Runs on the network thread under the
// session lock.
#include <algorithm>
#include <string>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "protocol/Wire.h"
#include "session/FrameBudget.h"
#include "session/NetWork.h"
#include "session/TickNow.h"

namespace {

const char* const kLogSource = "NetWork";
const char* const kLoginType = CWire::kLoginType;
constexpr unsigned kNoPriority = 5;
// Frames one pass of the network loop may read, dropped ones included.
constexpr int kMaxFramesPerPass = 32;
// A login written this long ago without a usable key in its answer ends the
// connection: the login gate would otherwise hold every message for as long as
// the server keeps the connection alive.
constexpr uint64_t kLoginAnswerLimitMs = 60000;

std::string DefaultKey() {
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    return config != nullptr ? config->GetDefaultKey() : std::string();
}

} // namespace

bool CNetWork::PeekSendMessage() {
    // A disconnect inside this step (an error event) ends sending until the next
    // Connect; nothing is marked or counted meanwhile.
    if (!m_bConnected.Get()) {
        return false;
    }
    __SendMessage message;
    unsigned priority = kNoPriority;
    if (!GetSendMessage(message, priority)) {
        return false;
    }
    std::string envelope;
    enMessageOperator outcome = MESSAGE_DROP;
    bool sent = false;
    const bool login = message.strType == kLoginType;
    if (!CProtocol::Serialize(message.strType, message.strData, message.strTraceId, envelope,
                              message.strObjId)) {
        OLM_LOG(2, kLogSource, "CProtocol Serialize Fail");
    } else if (envelope.size() > CFrameBudget::kMaxBodyBytes) {
        // Written, it would end the session and come back after every reconnect.
        OLM_LOG(3, kLogSource, "message %s dropped: its frame body of %zu bytes is over %zu",
                olm::CStringUtil::EscapeForLog(message.strType).c_str(), envelope.size(),
                CFrameBudget::kMaxBodyBytes);
    } else {
        const std::string frame = CWire::Frame(CWire::DataFrameType(IsNewMode()), envelope);
        StatMsgInfoLocked(message.strType, frame.size());
        sent = m_tcpsocket.SendNetMessage(frame);
        outcome = sent ? MESSAGE_SENT : MESSAGE_RETRY;
        if (login && sent) {
            m_bLoginWritten = true;
            m_nLoginWriteTick = TickNow();
        }
        if (!sent) {
            m_nSendFailCount.Increase();
        }
    }
    m_sendBuffer.UnmarkSendingMessage(priority, outcome);
    if (login && outcome == MESSAGE_DROP) {
        // No login leaves without its sealed client key, and the session waits for
        // a login answer: without a login it is of no use until the next one.
        OLM_LOG(2, kLogSource, "the login could not be built, disconnect");
        DisConnectLocked(false);
    }
    return sent;
}

// The login gate: once a login is taken, nothing else leaves until its response
// has been handled.
bool CNetWork::GetSendMessage(__SendMessage& out, unsigned& priority) {
    if (!m_sendBuffer.MarkSendMessage(out, priority)) {
        return false;
    }
    CProtocolKey* key = CProtocolKey::GetInstance();
    if (out.strType == kLoginType) {
        key->SetWaitForLoginKeyState(true);
        m_bLoginAnswered = false;
        m_bLoginWritten = false;
        OLM_LOG(4, kLogSource, "SendMessage T_MSG_LOGIN");
        return true;
    }
    if (key->IsWaitForLoginKey()) {
        m_sendBuffer.UnmarkSendingMessage(priority, MESSAGE_RETRY);
        return false;
    }
    return true;
}

void CNetWork::CheckLoginAnswer() {
    if (m_bLoginAnswered || !m_bLoginWritten || !CProtocolKey::GetInstance()->IsWaitForLoginKey() ||
        TickNow() < m_nLoginWriteTick + kLoginAnswerLimitMs) {
        return;
    }
    OLM_LOG(2, kLogSource, "no usable login answer within 60 s, disconnect");
    m_strLostReason = "no usable login answer within 60 s";
    DisConnectLocked(false);
}

bool CNetWork::PeekRecvMessage() {
    // Frames that fail to decrypt are dropped and the next one is read in the same
    // pass, but only so many: a stream of them must not keep the send side and the
    // silence check waiting.
    for (int frames = 0; frames < kMaxFramesPerPass; ++frames) {
        std::string body;
        if (!ReadOneMessage(body)) {
            ++m_nRecvErrCount;
            m_strLostReason = "unreadable frame from the server"; // unless an error event told why
            DisConnectLocked(false);
            return false;
        }
        if (body.empty()) {
            return false;
        }
        std::string plain;
        // The server's bodies are sealed under the default key in either mode.
        if (!CProtocol::OpenBody(body, false, DefaultKey(), plain)) {
            OLM_LOG(2, kLogSource, "DecryptWithAes Protocol Fail");
            continue;
        }
        m_protocolThread.AddProtocolPacket(plain);
        ++m_nRecvMsgCount;
        return true;
    }
    return false;
}

// Reads at most one frame and never blocks: a header once 6 bytes are there, then
// on each call whatever part of its body has arrived, so a body larger than the
// socket's receive buffer still completes. A zero-length header is consumed at
// once; a keep-alive is answered when its body is complete, or when reading its
// body fails (the server still hears that the agent is alive).
bool CNetWork::ReadOneMessage(std::string& body) {
    body.clear();
    if (!m_frameReader.HeaderPending() && !ReadFrameHeader()) {
        return false;
    }
    stFrame frame;
    CFrameReader::Result result = m_frameReader.Next(frame);
    if (result == CFrameReader::Result::NeedMore && m_frameReader.HeaderPending()) {
        const bool keepAlive = m_frameReader.PendingType() == CWire::kKeepAliveFrame;
        if (!ReadPendingBody()) {
            if (!keepAlive) {
                OLM_LOG(2, kLogSource, "ReadNetMessage Fail");
                return false;
            }
            OLM_LOG(4, kLogSource, "ReadNetMessage token 1 Fail");
            m_frameReader.Reset();
            m_nLastRecvLoop.Set(m_nLoopCount.Get());
            SendAliveMsg();
            return true;
        }
        result = m_frameReader.Next(frame);
    }
    switch (result) {
    case CFrameReader::Result::NeedMore:
        return true;
    case CFrameReader::Result::Error:
        OLM_LOG(2, kLogSource, "m_tcpsocket.abort() , m_tlv.length fail : %lld",
                static_cast<long long>(m_frameReader.BadLength()));
        return false;
    case CFrameReader::Result::KeepAlive:
    case CFrameReader::Result::Frame:
        break;
    }
    if (frame.nLength == 0) {
        if (frame.nType == CWire::kTokenFrame) {
            OLM_LOG(4, kLogSource, "Recv token 2");
        }
        return true;
    }
    m_nLastRecvLoop.Set(m_nLoopCount.Get());
    if (result == CFrameReader::Result::KeepAlive) {
        SendAliveMsg();
        return true;
    }
    body.swap(frame.strBody);
    return true;
}

// Reads a header once at least 6 bytes are there. False on a short read.
bool CNetWork::ReadFrameHeader() {
    m_nRecvBuffSize = m_tcpsocket.BytesAvailable();
    if (m_nRecvBuffSize <= 5) {
        return true;
    }
    std::size_t room = 0;
    char* into = m_frameReader.Prepare(CFrameReader::kHeaderSize, room);
    const int got = into != nullptr ? m_tcpsocket.ReadNetMessage(into, static_cast<int>(room)) : 0;
    if (got != static_cast<int>(CFrameReader::kHeaderSize)) {
        OLM_LOG(2, kLogSource, "tlv != sizeof(stTLV)");
        return false;
    }
    m_frameReader.Commit(static_cast<std::size_t>(got));
    return true;
}

// Feeds the reader what has arrived of the pending body, never more than it
// lacks. False when a read failed (the error event has already ended the
// connection and reset the reader).
bool CNetWork::ReadPendingBody() {
    m_nRecvBuffSize = m_tcpsocket.BytesAvailable();
    std::size_t available = m_nRecvBuffSize > 0 ? static_cast<std::size_t>(m_nRecvBuffSize) : 0;
    while (available > 0 && m_frameReader.HeaderPending()) {
        std::size_t room = 0;
        char* into = m_frameReader.Prepare(available, room);
        const int got = m_tcpsocket.ReadNetMessage(into, static_cast<int>(room));
        m_frameReader.Commit(static_cast<std::size_t>(std::max(got, 0)));
        if (got <= 0) {
            return got == 0;
        }
        available -= static_cast<std::size_t>(got);
    }
    return true;
}

void CNetWork::ClearPendingFrame() {
    m_frameReader.Reset();
}

bool CNetWork::SendAliveMsg() {
    return m_tcpsocket.SendNetMessage(CWire::Header(CWire::kKeepAliveFrame, 0));
}
