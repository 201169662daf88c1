// The frame send and receive loop: queued messages out as frames, frames in to the
// dispatch thread, keep-alives answered. Runs on the network thread under the
// session lock.
#include <algorithm>
#include <string>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/SessionStatus.h"
#include "olm/AlgorithmUtil.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "session/NetWork.h"

namespace {

const char* const kLogSource = "NetWork";
const char* const kLoginType = "T_MSG_LOGIN";
constexpr int32_t kMaxBodyBytes = 5242880;
constexpr uint16_t kKeepAliveType = 1;
constexpr uint16_t kTokenType = 2;
constexpr uint16_t kClassicDataType = 12;
constexpr uint16_t kNewModeDataType = 14;
constexpr unsigned kNoPriority = 5;

bool IsNewMode() {
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    return config != nullptr && config->IsUseNewMode();
}

std::string DefaultKey() {
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    return config != nullptr ? config->GetDefaultKey() : std::string();
}

std::string HeaderBytes(uint16_t type, int32_t length) {
    stTLV header;
    header.SetType(type);
    header.SetLength(length);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

// Inbound bodies: Base64 of the envelope encrypted under the default key.
bool DecryptFrameBody(const std::string& body, std::string& plain) {
    const std::string cipherText = olm::CAlgorithmUtil::fromBase64(body);
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    if (cipherText.empty() || cipher == nullptr) {
        return false;
    }
    const std::string key = DefaultKey();
    const olm::Bytes data(cipherText.begin(), cipherText.end());
    olm::Bytes out;
    if (!cipher->AesDecrypt(data, olm::Bytes(key.begin(), key.end()), out) || out.empty()) {
        return false;
    }
    plain.assign(out.begin(), out.end());
    return true;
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
    if (!CProtocol::Serialize(message.strType, message.strData, message.strTraceId, envelope,
                              message.strObjId)) {
        OLM_LOG(2, kLogSource, "CProtocol Serialize Fail");
    } else {
        const uint16_t frameType = IsNewMode() ? kNewModeDataType : kClassicDataType;
        const std::string frame =
            HeaderBytes(frameType, static_cast<int32_t>(envelope.size())) + envelope;
        StatMsgInfo(message.strType, frame.size());
        sent = m_tcpsocket.SendNetMessage(frame);
        outcome = sent ? MESSAGE_SENT : MESSAGE_RETRY;
        if (!sent) {
            m_nSendFailCount.Increase();
        } else if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
            status->CountSent(priority);
        }
    }
    m_sendBuffer.UnmarkSendingMessage(priority, outcome);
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
        OLM_LOG(4, kLogSource, "SendMessage T_MSG_LOGIN");
        return true;
    }
    if (key->IsWaitForLoginKey()) {
        m_sendBuffer.UnmarkSendingMessage(priority, MESSAGE_RETRY);
        return false;
    }
    return true;
}

bool CNetWork::PeekRecvMessage() {
    for (;;) {
        std::string body;
        if (!ReadOneMessage(body)) {
            ++m_nRecvErrCount;
            m_strLostReason = "unreadable frame from the server"; // unless an error event told why
            DisConnect(false);
            return false;
        }
        if (body.empty()) {
            return false;
        }
        std::string plain;
        if (!DecryptFrameBody(body, plain)) {
            OLM_LOG(2, kLogSource, "DecryptWithAes Protocol Fail");
            continue; // the frame is dropped; the next one may be complete already
        }
        m_protocolThread.AddProtocolPacket(plain);
        ++m_nRecvMsgCount;
        return true;
    }
}

// Reads at most one frame and never blocks: a header once 6 bytes are there, then
// on each call whatever part of its body has arrived, so a body larger than the
// socket's receive buffer still completes. A zero-length header is consumed at
// once; a keep-alive is answered when its body is complete.
bool CNetWork::ReadOneMessage(std::string& body) {
    body.clear();
    if (m_tlv.GetLength() == 0 && !ReadFrameHeader()) {
        return false;
    }
    const int32_t length = m_tlv.GetLength();
    if (length == 0) {
        return true;
    }
    if (length < 0 || length > kMaxBodyBytes) {
        OLM_LOG(2, kLogSource, "m_tcpsocket.abort() , m_tlv.length fail : %d", length);
        return false;
    }
    const bool keepAlive = m_tlv.GetType() == kKeepAliveType;
    if (!ReadPendingBody(length)) {
        if (!keepAlive) {
            OLM_LOG(2, kLogSource, "ReadNetMessage Fail");
            return false;
        }
        OLM_LOG(4, kLogSource, "ReadNetMessage token 1 Fail");
    } else if (m_strPendingBody.size() < static_cast<std::size_t>(length)) {
        return true; // the rest of the body has not arrived yet
    }
    m_nLastRecvLoop.Set(m_nLoopCount.Get());
    if (keepAlive) {
        ClearPendingFrame();
        SendAliveMsg();
        return true;
    }
    body.swap(m_strPendingBody);
    ClearPendingFrame();
    return true;
}

bool CNetWork::ReadFrameHeader() {
    m_nRecvBuffSize = m_tcpsocket.BytesAvailable();
    if (m_nRecvBuffSize <= 5) {
        return true;
    }
    stTLV header;
    const int got = m_tcpsocket.ReadNetMessage(reinterpret_cast<char*>(&header), sizeof(header));
    if (got != static_cast<int>(sizeof(header))) {
        OLM_LOG(2, kLogSource, "tlv != sizeof(stTLV)");
        return false;
    }
    const int32_t length = header.GetLength();
    if (length == 0) {
        if (header.GetType() == kTokenType) {
            OLM_LOG(4, kLogSource, "Recv token 2");
        }
        return true;
    }
    m_tlv = header;
    if (length > 0 && length <= kMaxBodyBytes) {
        // The body buffer is sized once, to the announced length and no more.
        m_strPendingBody.clear();
        m_strPendingBody.reserve(static_cast<std::size_t>(length));
    }
    return true;
}

// Appends what has arrived of the pending body, never more than it lacks. False
// when the read failed (the error event has already ended the connection).
bool CNetWork::ReadPendingBody(int32_t length) {
    const std::size_t have = m_strPendingBody.size();
    const std::size_t missing = static_cast<std::size_t>(length) - have;
    if (missing == 0) {
        return true;
    }
    m_nRecvBuffSize = m_tcpsocket.BytesAvailable();
    if (m_nRecvBuffSize <= 0) {
        return true;
    }
    const std::size_t chunk = std::min(missing, static_cast<std::size_t>(m_nRecvBuffSize));
    m_strPendingBody.resize(have + chunk);
    const int got = m_tcpsocket.ReadNetMessage(&m_strPendingBody[have], static_cast<int>(chunk));
    if (m_tlv.GetLength() != length) {
        // A disconnect from inside the read has dropped the frame already.
        return got >= 0;
    }
    m_strPendingBody.resize(have + static_cast<std::size_t>(std::max(got, 0)));
    return got >= 0;
}

void CNetWork::ClearPendingFrame() {
    m_tlv.Init();
    std::string().swap(m_strPendingBody);
}

bool CNetWork::SendAliveMsg() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_tcpsocket.SendNetMessage(HeaderBytes(kKeepAliveType, 0));
}
