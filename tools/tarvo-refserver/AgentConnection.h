#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "FaultMode.h"
#include "LoginExchange.h"
#include "ServerContext.h"
#include "olm/OpensslHandles.h"
#include "olm/UniqueFd.h"
#include "protocol/FrameReader.h"

struct stReceivedMessage;

// One connected agent: reads its frames, checks and records every message,
// answers the login and keep-alives, sends keep-alives and pushes, and plays the
// fault it was given at accept. Non-blocking; driven by the server's poll loop.
class CAgentConnection {
  public:
    CAgentConnection(olm::CUniqueFd fd, int64_t id, std::string peer,
                     const stServerContext& context, int64_t nowMs);

    // Plays `fault`; false when the connection is to be closed at once.
    bool Begin(FaultMode fault);

    // False when the connection is over (closed by the peer, a read or write
    // failure, or a frame the reader cannot take).
    bool OnReadable(int64_t nowMs);
    bool OnWritable();
    // Sends what is due: a held-back login response, the keep-alive.
    bool OnTimer(int64_t nowMs);
    // Milliseconds until OnTimer has something to do (-1: nothing planned).
    int64_t MsUntilDue(int64_t nowMs) const;

    bool WantsWrite() const { return m_nOutOffset < m_strOut.size() || m_bTlsWantsWrite; }
    int Fd() const { return m_fd.get(); }
    int64_t Id() const { return m_nId; }
    const std::string& Peer() const { return m_strPeer; }
    // Stalled by a fault: it sends nothing more.
    bool IsStalled() const { return m_bStalled; }
    // Logged in: the response went out and pushes can be sealed for it.
    bool IsLoggedIn() const { return m_bAnswered; }

    // Queues one server message sealed for this agent; false when it is not
    // logged in, is stalled, or no frame of `frameSize` bytes can be made.
    bool Push(const std::string& type, const std::string& data, const std::string& objId,
              int64_t frameSize);

    // Why the connection ended, for the event log.
    const std::string& CloseReason() const { return m_strCloseReason; }

    CAgentConnection(const CAgentConnection&) = delete;
    CAgentConnection& operator=(const CAgentConnection&) = delete;

  private:
    bool HandleFrame(const stFrame& frame, int64_t nowMs);
    void HandleDataFrame(const stFrame& frame, int64_t nowMs);
    void HandleLogin(const std::string& loginData, stReceivedMessage& record, int64_t nowMs);
    void HandleMessage(const std::string& data, uint16_t frameType, stReceivedMessage& record);
    bool SendLoginResponse();
    void Queue(const std::string& bytes);
    void Event(const std::string& event, const std::string& detail = std::string());
    bool Fail(const std::string& reason);

    // The socket's bytes, through TLS when the server runs it: > 0 moved, 0 the
    // peer closed, -1 with errno (EAGAIN: not now).
    ssize_t Receive(char* buffer, std::size_t size);
    ssize_t Send(const char* data, std::size_t size);
    // TLS: completes the handshake step by step; false until it is done (errno
    // EAGAIN) or when it failed.
    bool TlsReady();
    ssize_t TlsResult(int rc);

    std::string HalfFrame() const;
    std::string GarbageFrames() const;

    olm::CUniqueFd m_fd;
    olm::SslPtr m_ssl; // with --tls only
    bool m_bTlsWantsWrite = false;
    int64_t m_nId;
    std::string m_strPeer;
    const stServerContext& m_context;
    CFrameReader m_reader;
    std::string m_strOut;
    std::size_t m_nOutOffset = 0;

    bool m_bStalled = false;
    bool m_bLoginSeen = false; // a login arrived on this connection
    bool m_bAnswered = false;  // its response went out
    bool m_bAnswerPending = false;
    int64_t m_nAnswerDueMs = 0;
    stLoginAnswer m_pendingAnswer;
    std::string m_strProtocolKey;
    int64_t m_nNextKeepAliveMs;
    std::string m_strCloseReason;
};
