/*
 * Wraps a TCP transport and turns its read and write failures, and the peer's close, into events
 * for one receiver. Calls go to m_transport, which the constructors and the test setter keep
 * non-null, and Raise hands the code and text to the error callback. A failed Connect raises no
 * event; only its return value shows it.
 */
#include "olm/TcpClientSession.h"

#include <cstring>

namespace olm {

namespace {

std::string ErrorText(int code, const char* what) {
    if (code == 0) {
        return what;
    }
    char buffer[128] = {};
    // The returned pointer must be used: this form of strerror_r may return a fixed string and
    // leave buffer untouched.
    return std::string(what) + ": " + strerror_r(code, buffer, sizeof(buffer));
}

} // namespace

CTcpClientSession::CTcpClientSession() : m_transport(MakeSocketTransport()) {}

CTcpClientSession::CTcpClientSession(std::unique_ptr<ITcpTransport> transport)
    : m_transport(transport ? std::move(transport) : MakeSocketTransport()) {}

CTcpClientSession::~CTcpClientSession() = default;

bool CTcpClientSession::Connect(const std::string& host, int port) {
    if (m_transport->IsOpen()) {
        m_transport->Close();
    }
    m_peerClosedReported = false;
    return m_transport->Connect(host, port);
}

void CTcpClientSession::Disconnect() {
    m_transport->Close();
}

bool CTcpClientSession::IsConnected() const {
    return m_transport->IsOpen();
}

// Returns 0 when closed, when nothing is waiting, on failure and after the peer's close; only the
// events tell these apart.
int CTcpClientSession::BytesAvailable() {
    if (!m_transport->IsOpen()) {
        return 0;
    }
    bool peerClosed = false;
    int available = m_transport->Available(peerClosed);
    if (available < 0) {
        // The transport is not closed here after a failure; that is left to the receiver or the
        // caller.
        Raise(EVENT_READ_FAIL, m_transport->LastError(),
              ErrorText(m_transport->LastError(), "read"));
        return 0;
    }
    if (peerClosed) {
        ReportPeerClosed();
        return 0;
    }
    return available;
}

int CTcpClientSession::ReadNetMessage(char* buffer, int n) {
    if (!buffer || n <= 0 || !m_transport->IsOpen()) {
        return 0;
    }
    int got = m_transport->Read(buffer, n);
    if (got < 0) {
        Raise(EVENT_READ_FAIL, m_transport->LastError(),
              ErrorText(m_transport->LastError(), "read"));
        return -1;
    }
    if (got == 0) {
        // Nothing read: either nothing is there yet or the peer has closed.
        bool peerClosed = false;
        // This call only looks for a close. If it fails, no event is raised, and the method still
        // returns 0.
        if (m_transport->Available(peerClosed) == 0 && peerClosed) {
            ReportPeerClosed();
        }
    }
    return got;
}

bool CTcpClientSession::SendNetMessage(const std::string& bytes) {
    if (!m_transport->IsOpen()) {
        return false;
    }
    if (m_transport->Write(bytes.data(), bytes.size())) {
        return true;
    }
    Raise(EVENT_WRITE_FAIL, m_transport->LastError(), ErrorText(m_transport->LastError(), "write"));
    return false;
}

bool CTcpClientSession::SetRetransmissionTimeout(int seconds) {
    return m_transport->IsOpen() && m_transport->SetUserTimeout(seconds);
}

void CTcpClientSession::AbortConnect() {
    m_transport->Abort();
}

std::string CTcpClientSession::GetLocalSockIp(int& port) {
    port = 0;
    if (!m_transport->IsOpen()) {
        return "";
    }
    return m_transport->LocalAddress(port);
}

// Both pointers are borrowed, so a receiver must outlive the session or be replaced first. A null
// errorEvent turns error events off.
void CTcpClientSession::SetEventCallBack(IErrorEvent* errorEvent, IReadEvent* readEvent) {
    m_errorEvent = errorEvent;
    m_readEvent = readEvent;
}

void CTcpClientSession::SetTransportForTest(std::unique_ptr<ITcpTransport> transport) {
    m_transport = transport ? std::move(transport) : MakeSocketTransport();
    m_peerClosedReported = false;
}

// An orderly close is reported once per connection, however often it is seen.
void CTcpClientSession::ReportPeerClosed() {
    if (m_peerClosedReported) {
        return;
    }
    // Set before Raise, so a receiver that reads again inside the callback gets no second event,
    // and one that reconnects there keeps the flag Connect has just cleared.
    m_peerClosedReported = true;
    Raise(EVENT_PEER_CLOSED, 0, "peer closed the connection");
}

// The receiver may call Disconnect (or anything else) from here, so callers touch
// the transport again only after re-checking that it is open.
void CTcpClientSession::Raise(_enErrorEvent event, int code, const std::string& text) {
    if (m_errorEvent) {
        m_errorEvent->errorEvent(event, code, text);
    }
}

} // namespace olm
