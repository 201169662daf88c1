/*
 * Runs one TCP client connection over a transport that can be replaced, with an optional TLS layer
 * stacked on top. Calls go through Active(), which picks the TLS layer when one exists and the
 * plain transport otherwise; AbortConnect is the exception. Connect drops the old connection and
 * builds a fresh layer from the stored configuration, so SetTls takes effect at the next Connect.
 * Read and write failures and the peer's close reach the owner through the error callback, in
 * addition to the return values.
 */
#include "olm/TcpClientSession.h"

#include <cstring>

#include "TlsTransport.h"

namespace olm {

namespace {

std::string ErrorText(int code, const char* what) {
    if (code == 0) {
        return what;
    }
    char buffer[128] = {};
    // The GNU strerror_r may return a static string and leave the buffer untouched, so its return
    // value is used.
    return std::string(what) + ": " + strerror_r(code, buffer, sizeof(buffer));
}

} // namespace

CTcpClientSession::CTcpClientSession() : m_transport(MakeSocketTransport()) {}

CTcpClientSession::CTcpClientSession(std::unique_ptr<ITcpTransport> transport)
    : m_transport(transport ? std::move(transport) : MakeSocketTransport()) {}

CTcpClientSession::~CTcpClientSession() = default;

void CTcpClientSession::SetTls(const TlsClientConfig& config) {
    m_tlsConfig = config;
}

bool CTcpClientSession::Connect(const std::string& host, int port) {
    // Closing comes before the reset so that the old TLS layer can still send its close notice
    // over the open socket.
    Disconnect();
    m_peerClosedReported = false;
    m_tls.reset();
    if (m_tlsConfig.enabled) {
        m_tls = MakeTlsTransport(*m_transport, m_tlsConfig);
    }
    return Active().Connect(host, port);
}

void CTcpClientSession::Disconnect() {
    Active().Close();
}

bool CTcpClientSession::IsConnected() const {
    return Active().IsOpen();
}

ITcpTransport& CTcpClientSession::Active() const {
    return m_tls ? *m_tls : *m_transport;
}

int CTcpClientSession::LastError() const {
    return Active().LastError();
}

std::string CTcpClientSession::LastErrorText() const {
    const std::string text = Active().LastErrorText();
    const int code = Active().LastError();
    if (!text.empty() || code == 0) {
        return text;
    }
    char buffer[128] = {};
    return strerror_r(code, buffer, sizeof(buffer));
}

TlsPeerInfo CTcpClientSession::TlsPeer() const {
    const auto* tls = dynamic_cast<const CTlsTransport*>(m_tls.get());
    return tls != nullptr && tls->IsOpen() ? tls->Peer() : TlsPeerInfo();
}

// The TLS layer's words when it has them, else the code's.
void CTcpClientSession::RaiseFailure(_enErrorEvent event, const char* what) {
    // Code and text are copied before the event is raised, as the receiver may change the
    // transport's state. A failed read gives "read: " and then the TLS layer's text or, without
    // one, the system's text for the code.
    const int code = Active().LastError();
    const std::string text = Active().LastErrorText();
    Raise(event, code, text.empty() ? ErrorText(code, what) : std::string(what) + ": " + text);
}

// Zero also stands for a closed session, a failure and the peer's close; the last two are told
// apart only by the event raised.
int CTcpClientSession::BytesAvailable() {
    ITcpTransport& transport = Active();
    if (!transport.IsOpen()) {
        return 0;
    }
    bool peerClosed = false;
    int available = transport.Available(peerClosed);
    if (available < 0) {
        RaiseFailure(EVENT_READ_FAIL, "read");
        return 0;
    }
    if (peerClosed) {
        ReportPeerClosed();
        return 0;
    }
    return available;
}

int CTcpClientSession::QuietReadinessFd() const {
    const ITcpTransport& transport = Active();
    // Input already taken off the socket would not make the descriptor readable again, so a caller
    // must not sleep on it then.
    if (!transport.IsOpen() || transport.HoldsInput()) {
        return -1;
    }
    return transport.ReadinessFd();
}

int CTcpClientSession::ReadNetMessage(char* buffer, int n) {
    ITcpTransport& transport = Active();
    if (!buffer || n <= 0 || !transport.IsOpen()) {
        return 0;
    }
    int got = transport.Read(buffer, n);
    if (got < 0) {
        RaiseFailure(EVENT_READ_FAIL, "read");
        return -1;
    }
    if (got == 0) {
        // Nothing read: either nothing is there yet or the peer has closed.
        bool peerClosed = false;
        // Bytes that arrived since the read make this positive, and the next call fetches them.
        if (transport.Available(peerClosed) == 0 && peerClosed) {
            ReportPeerClosed();
        }
    }
    return got;
}

bool CTcpClientSession::SendNetMessage(const std::string& bytes) {
    ITcpTransport& transport = Active();
    if (!transport.IsOpen()) {
        return false;
    }
    if (transport.Write(bytes.data(), bytes.size())) {
        return true;
    }
    // Part of the message may already have been sent.
    RaiseFailure(EVENT_WRITE_FAIL, "write");
    return false;
}

bool CTcpClientSession::SetRetransmissionTimeout(int seconds) {
    return Active().IsOpen() && Active().SetUserTimeout(seconds);
}

void CTcpClientSession::AbortConnect() {
    // This bypasses Active() because Connect replaces m_tls, while the transport underneath stays
    // and is where the waiting happens.
    m_transport->Abort();
}

std::string CTcpClientSession::GetLocalSockIp(int& port) {
    port = 0;
    if (!Active().IsOpen()) {
        return "";
    }
    return Active().LocalAddress(port);
}

void CTcpClientSession::SetEventCallBack(IErrorEvent* errorEvent, IReadEvent* readEvent) {
    m_errorEvent = errorEvent;
    m_readEvent = readEvent;
}

void CTcpClientSession::SetTransportForTest(std::unique_ptr<ITcpTransport> transport) {
    // The layer's destructor closes the transport below it, so it must run while that one still
    // exists.
    m_tls.reset(); // it works over the transport being replaced
    m_transport = transport ? std::move(transport) : MakeSocketTransport();
    m_peerClosedReported = false;
}

// An orderly close is reported once per connection, however often it is seen.
void CTcpClientSession::ReportPeerClosed() {
    if (m_peerClosedReported) {
        return;
    }
    // Set before the event, so a receiver that polls again gets no second report and one that
    // reconnects keeps the cleared flag.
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
