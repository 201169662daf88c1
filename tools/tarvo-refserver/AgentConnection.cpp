#include "AgentConnection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <openssl/err.h>

#include "EventLog.h"
#include "InboundEnvelope.h"
#include "JsonLineLog.h"
#include "ReceivedRecorder.h"
#include "WireCodec.h"
#include "olm/AlgorithmUtil.h"
#include "olm/ZipUtil.h"
#include "protocol/Protocol.h"
#include "protocol/Wire.h"

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A peer that reads nothing while pushes pile up is dropped rather than grown
// without bound.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// One pass reads at most this much, so one busy agent cannot starve the others.
constexpr std::size_t kMaxReadPerPass = 8 * 1024 * 1024;
constexpr std::size_t kMaxPayloadBytes = 64 * 1024 * 1024;
constexpr const char* kLoginResponseType = CWire::kLoginResponseType;
const char kKeepAliveBody[] = "ping";

std::string KeepAliveFrame(bool withBody) {
    return CWire::Frame(CWire::kKeepAliveFrame, withBody ? kKeepAliveBody : "");
}

} // namespace

CAgentConnection::CAgentConnection(olm::CUniqueFd fd, int64_t id, std::string peer,
                                   const stServerContext& context, int64_t nowMs)
    : m_fd(std::move(fd)), m_nId(id), m_strPeer(std::move(peer)), m_context(context),
      m_nNextKeepAliveMs(nowMs + context.nKeepAliveMs) {
    if (context.pTls != nullptr) {
        m_ssl.reset(SSL_new(context.pTls));
        if (m_ssl) {
            SSL_set_fd(m_ssl.get(), m_fd.get());
            SSL_set_accept_state(m_ssl.get());
            // The queue may grow between the tries of one write.
            SSL_set_mode(m_ssl.get(),
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    }
}

bool CAgentConnection::TlsReady() {
    if (SSL_is_init_finished(m_ssl.get())) {
        return true;
    }
    ERR_clear_error();
    const int rc = SSL_do_handshake(m_ssl.get());
    if (rc == 1) {
        m_bTlsWantsWrite = false;
        Event("tls", SSL_get_version(m_ssl.get()));
        return true;
    }
    TlsResult(rc);
    return false;
}

// Maps a failed TLS call to the plain socket's -1/errno (or 0 for a close).
ssize_t CAgentConnection::TlsResult(int rc) {
    const int error = SSL_get_error(m_ssl.get(), rc);
    m_bTlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    const unsigned long reason = ERR_peek_last_error();
    const bool cut = (error == SSL_ERROR_SYSCALL && errno == 0) ||
                     ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (error == SSL_ERROR_ZERO_RETURN || cut) {
        return 0; // a close, with or without the close notice
    }
    // OpenSSL names no reason for some errors (a system call's): the code then.
    const char* text = reason != 0 ? ERR_reason_error_string(reason) : nullptr;
    char code[256] = {};
    if (reason != 0 && text == nullptr) {
        ERR_error_string_n(reason, code, sizeof(code));
        text = code;
    }
    m_strCloseReason =
        text != nullptr ? std::string("tls: ") + text : std::string("tls: connection ended");
    errno = EPROTO;
    return -1;
}

ssize_t CAgentConnection::Receive(char* buffer, std::size_t size) {
    if (!m_ssl) {
        return ::recv(m_fd.get(), buffer, size, MSG_DONTWAIT);
    }
    if (!TlsReady()) {
        return -1;
    }
    ERR_clear_error();
    const int rc = SSL_read(m_ssl.get(), buffer, static_cast<int>(size));
    return rc > 0 ? rc : TlsResult(rc);
}

ssize_t CAgentConnection::Send(const char* data, std::size_t size) {
    if (!m_ssl) {
        return ::send(m_fd.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (!TlsReady()) {
        return -1;
    }
    ERR_clear_error();
    const int rc =
        SSL_write(m_ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    return rc > 0 ? rc : TlsResult(rc);
}

bool CAgentConnection::Begin(FaultMode fault) {
    Event("accept");
    if (fault == FaultMode::None) {
        return true;
    }
    Event("fault", FaultModeName(fault));
    switch (fault) {
    case FaultMode::CloseOnAccept:
        m_strCloseReason = "closed at accept";
        return false;
    case FaultMode::OversizeFrame:
        Queue(CWire::Header(CWire::kClassicDataFrame, CWire::kMaxBodyBytes + 1));
        break;
    case FaultMode::HalfFrame:
        Queue(HalfFrame());
        break;
    case FaultMode::Garbage:
        Queue(GarbageFrames());
        break;
    case FaultMode::Silent:
    case FaultMode::None:
        break;
    }
    m_bStalled = true;
    return OnWritable();
}

// The first half of a well-formed server frame; the rest never comes.
std::string CAgentConnection::HalfFrame() const {
    std::string frame;
    CWireCodec::ServerFrame("T_MSG_HALF_FRAME", "never-completed", "", m_context.strDefaultKey, 0,
                            frame);
    const std::size_t half = CWire::kHeaderBytes + (frame.size() - CWire::kHeaderBytes) / 2;
    return frame.substr(0, half);
}

// Frames the module must drop without counting them as received, then a header
// with a negative length, which ends the connection: a token-2 frame, an empty
// frame of an unknown type, a body that is no Base64, and one that does not
// decrypt under the default key.
std::string CAgentConnection::GarbageFrames() const {
    std::string frames = CWire::Frame(CWire::kTokenFrame, "") + CWire::Frame(7, "");
    frames += CWire::Frame(CWire::kClassicDataFrame, "!!not*base64!!");
    std::string wrongKey = m_context.strDefaultKey;
    for (char& c : wrongKey) {
        c = static_cast<char>(c ^ 0x5A);
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string body;
        std::string envelope;
        if (CProtocol::SealBody("garbage " + std::to_string(attempt), false, wrongKey, body) &&
            !CProtocol::OpenBody(body, false, m_context.strDefaultKey, envelope)) {
            frames += CWire::Frame(CWire::kClassicDataFrame, body);
            break;
        }
    }
    return frames + std::string(CWire::kHeaderBytes, '\xFF');
}

bool CAgentConnection::OnReadable(int64_t nowMs) {
    char chunk[kReadChunk];
    std::size_t total = 0;
    while (total < kMaxReadPerPass) {
        const ssize_t n = Receive(chunk, sizeof(chunk));
        if (n == 0) {
            m_strCloseReason = "closed by the agent";
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return Fail(m_ssl && errno == EPROTO ? m_strCloseReason : std::string("read failed"));
        }
        total += static_cast<std::size_t>(n);
        // The reader takes bytes up to the end of each frame; the rest is fed again
        // once that frame has been handled.
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            at += m_reader.Feed(chunk + at, static_cast<std::size_t>(n) - at);
            stFrame frame;
            const CFrameReader::Result result = m_reader.Next(frame);
            if (result == CFrameReader::Result::Error) {
                return Fail("frame length out of range: " + std::to_string(m_reader.BadLength()));
            }
            if (result != CFrameReader::Result::NeedMore && !HandleFrame(frame, nowMs)) {
                return false;
            }
        }
    }
    return true;
}

bool CAgentConnection::OnWritable() {
    while (WantsWrite()) {
        const ssize_t n = Send(m_strOut.data() + m_nOutOffset, m_strOut.size() - m_nOutOffset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            return Fail(m_ssl && errno == EPROTO ? m_strCloseReason : std::string("write failed"));
        }
        m_nOutOffset += static_cast<std::size_t>(n);
    }
    m_strOut.clear();
    m_nOutOffset = 0;
    return true;
}

bool CAgentConnection::OnTimer(int64_t nowMs) {
    if (m_bStalled) {
        return true;
    }
    // The held-back response goes before the keep-alive when both are due in the same pass.
    if (m_bAnswerPending && nowMs >= m_nAnswerDueMs && !SendLoginResponse()) {
        return false;
    }
    if (nowMs >= m_nNextKeepAliveMs) {
        Queue(KeepAliveFrame(true));
        // Counted from now and not from the missed time, so a late pass sends one ping and no
        // burst. With a period of 30000 and a due time of 30000, a pass at 95000 sends one and
        // plans the next for 125000.
        m_nNextKeepAliveMs = nowMs + m_context.nKeepAliveMs;
    }
    // Only unsent bytes count, and exactly the limit still passes.
    return m_strOut.size() - m_nOutOffset <= kMaxQueuedBytes || Fail("agent reads nothing");
}

int64_t CAgentConnection::MsUntilDue(int64_t nowMs) const {
    if (m_bStalled) {
        return -1;
    }
    // The earlier of the two due times wins. At 1000, with a keep-alive due at 31000 and an answer
    // due at 1500, the result is 500; a time already past gives 0, so the caller does not wait.
    int64_t due = m_nNextKeepAliveMs;
    if (m_bAnswerPending && m_nAnswerDueMs < due) {
        due = m_nAnswerDueMs;
    }
    return due > nowMs ? due - nowMs : 0;
}

bool CAgentConnection::HandleFrame(const stFrame& frame, int64_t nowMs) {
    if (frame.nType == CWire::kKeepAliveFrame) {
        Event("keepalive", frame.nLength == 0 ? "" : "with a body");
        // The agent answers ours with an empty one; an empty answer ends the exchange.
        if (!m_bStalled) {
            Queue(KeepAliveFrame(false));
        }
        return true;
    }
    HandleDataFrame(frame, nowMs);
    return true;
}

void CAgentConnection::HandleDataFrame(const stFrame& frame, int64_t nowMs) {
    stReceivedMessage record;
    record.nConnection = m_nId;
    record.strPeer = m_strPeer;
    record.nFrameType = frame.nType;
    const uint16_t expected = CWire::DataFrameType(m_context.bNewMode);
    if (frame.nType != CWire::kClassicDataFrame && frame.nType != CWire::kNewModeDataFrame) {
        record.strError = "unexpected frame type " + std::to_string(frame.nType);
        m_context.pRecorder->Record(record);
        return;
    }
    std::string envelopeText;
    std::string error;
    CInboundEnvelope envelope;
    if (!CProtocol::OpenBody(frame.strBody, frame.nType == CWire::kNewModeDataFrame,
                             m_context.strDefaultKey, envelopeText, &error) ||
        !envelope.Parse(envelopeText, error)) {
        record.strError = error;
        m_context.pRecorder->Record(record);
        return;
    }
    record.strType = envelope.Type();
    record.nSeq = envelope.Seq();
    record.strUuid = envelope.Uuid();
    record.nSafeMode = envelope.SafeMode();
    record.bHasObjId = envelope.HasObjId();
    record.strObjId = envelope.ObjId();
    record.strError = envelope.Problem();
    if (frame.nType != expected && record.strError.empty()) {
        record.strError =
            "frame type " + std::to_string(frame.nType) + ", expected " + std::to_string(expected);
    }
    if (envelope.IsLogin()) {
        HandleLogin(envelope.Data(), record, nowMs);
    } else {
        HandleMessage(envelope.Data(), frame.nType, record);
    }
    m_context.pRecorder->Record(record);
}

void CAgentConnection::HandleLogin(const std::string& loginData, stReceivedMessage& record,
                                   int64_t nowMs) {
    // Set before the answer is tried, so the record of a refused login still shows what was sent.
    record.strPayload = loginData;
    stLoginAnswer answer;
    std::string error;
    if (!CLoginExchange::Answer(*m_context.pKey, loginData, m_context.bNewMode, answer, error)) {
        // A login that cannot be answered changes nothing: the session it came
        // in keeps its key and its state, so the server does not go deaf.
        if (record.strError.empty()) {
            record.strError = error;
        }
        Event("login-refused", error);
        return;
    }
    m_bLoginSeen = true;
    // While the gate is open again, Push refuses and messages are read with the new client key.
    // The old protocol key is replaced only when the response is queued.
    m_bAnswered = false; // a new login opens the gate again until it is answered
    if (record.strError.empty()) {
        record.strError = answer.strProblem;
    }
    m_pendingAnswer = answer;
    m_bAnswerPending = true;
    m_nAnswerDueMs = nowMs + m_context.nLoginDelayMs;
    // Without a delay the response is queued here, ahead of the record for this login; with one,
    // OnTimer sends it when due. A stalled connection keeps it pending and does not send it.
    if (m_context.nLoginDelayMs == 0 && !m_bStalled) {
        SendLoginResponse();
    }
}

void CAgentConnection::HandleMessage(const std::string& data, uint16_t frameType,
                                     stReceivedMessage& record) {
    auto problem = [&record](const std::string& text) {
        if (record.strError.empty()) {
            record.strError = text;
        }
    };
    if (!m_bLoginSeen) {
        problem("message before the login");
    } else if (!m_bAnswered) {
        problem("message sent before the login response");
    }
    // Until the response goes out the client key is the only key the agent has.
    const std::string key = m_bAnswered ? m_strProtocolKey : m_pendingAnswer.strClientKey;
    std::string plain;
    if (!CWireCodec::DecryptPayload(key, data, plain)) {
        problem("payload does not decrypt under the protocol key");
        return;
    }
    if (frameType == CWire::kNewModeDataFrame) {
        std::string inflated;
        if (!olm::CZipUtil::UncompressBySnappy(plain, inflated, kMaxPayloadBytes)) {
            problem("payload is no Snappy block");
            return;
        }
        plain.swap(inflated);
    }
    record.strPayload = plain;
}

bool CAgentConnection::SendLoginResponse() {
    // Cleared first, so a response that cannot be sealed is not tried again on the next timer
    // pass.
    m_bAnswerPending = false;
    std::string encrypted;
    std::string frame;
    if (!CWireCodec::EncryptPayload(m_pendingAnswer.strClientKey, m_pendingAnswer.strResponseData,
                                    encrypted) ||
        !CWireCodec::ServerFrame(kLoginResponseType, encrypted, "", m_context.strDefaultKey, 0,
                                 frame)) {
        return Fail("cannot seal the login response");
    }
    // The response is sealed under the client key, the one key the agent has at this point. Only
    // after it is queued do the protocol key and the logged-in state take over, so pushes line up
    // behind it in the buffer.
    Queue(frame);
    m_strProtocolKey = m_pendingAnswer.strProtocolKey;
    m_bAnswered = true;
    if (m_context.pKeyLog != nullptr) {
        // Only for tests that look for the keys where they must not be.
        m_context.pKeyLog->Append("{\"conn\":" + std::to_string(m_nId) + ",\"client_key\":\"" +
                                  olm::CAlgorithmUtil::toHex(m_pendingAnswer.strClientKey) +
                                  "\",\"protocol_key\":\"" +
                                  olm::CAlgorithmUtil::toHex(m_strProtocolKey) + "\"}");
    }
    Event("login", m_pendingAnswer.bKeyMode ? "client key kept" : "session key derived");
    return true;
}

bool CAgentConnection::Push(const std::string& type, const std::string& data,
                            const std::string& objId, int64_t frameSize) {
    // Before the response there is no protocol key the agent could read a push with, and a stalled
    // connection has to stay quiet.
    if (!m_bAnswered || m_bStalled) {
        return false;
    }
    std::string encrypted;
    std::string frame;
    if (!CWireCodec::EncryptPayload(m_strProtocolKey, data, encrypted) ||
        !CWireCodec::ServerFrame(type, encrypted, objId, m_context.strDefaultKey, frameSize,
                                 frame)) {
        return false;
    }
    Queue(frame);
    Event("push", type);
    return true;
}

void CAgentConnection::Queue(const std::string& bytes) {
    m_strOut += bytes;
}

void CAgentConnection::Event(const std::string& event, const std::string& detail) {
    m_context.pEvents->Write(m_nId, m_strPeer, event, detail);
}

// Returns false in every case, so callers can write "return Fail(...)" to record the reason and
// end the connection in one step.
bool CAgentConnection::Fail(const std::string& reason) {
    m_strCloseReason = reason;
    Event("error", reason);
    return false;
}
