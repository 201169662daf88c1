#pragma once

#include <memory>
#include <string>

#include "common/Export.h"
#include "olm/TlsClientConfig.h"
#include "olm/TlsPeerInfo.h"

namespace olm {

class IErrorEvent;
class IReadEvent;

// The byte transport under a CTcpClientSession: a real socket in production, a
// scripted fake in tests. It reports results only; the session turns them into
// error events.
class OLM_API ITcpTransport {
  public:
    virtual ~ITcpTransport() = default;
    // Connects to an address or host name within a bounded time (5 s per address).
    virtual bool Connect(const std::string& host, int port) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Bytes readable now without blocking; -1 on a socket error. Sets peerClosed
    // when the peer has closed in order and nothing is left to read.
    virtual int Available(bool& peerClosed) = 0;
    // Reads up to n bytes that are there now; -1 on error, 0 when none (also after
    // the peer's orderly close, which Available then reports).
    virtual int Read(char* buf, int n) = 0;
    // Writes every byte within a bounded time (10 s); false otherwise.
    virtual bool Write(const char* data, std::size_t n) = 0;
    // Write with a time limit of the caller's (a layer above that spends one limit
    // over several writes); 0 tries once without waiting.
    virtual bool WriteWithin(const char* data, std::size_t n, int /*limitMs*/) {
        return Write(data, n);
    }
    // Waits until something can be read (or the peer closed) within the limit;
    // false on a time-out, an abort or a transport that cannot wait.
    virtual bool WaitReadable(int /*limitMs*/) { return false; }
    // The descriptor that turns readable (or reports a hang-up or an error) when
    // Available may have news, for a caller that polls it; -1 when there is none.
    virtual int ReadinessFd() const { return -1; }
    // Input held above the descriptor (decrypted or undecrypted TLS records, a
    // close already seen), which polling ReadinessFd() does not show.
    virtual bool HoldsInput() const { return false; }
    virtual bool SetUserTimeout(int seconds) = 0;
    virtual std::string LocalAddress(int& port) const = 0;
    // errno-style code of the last failure (0 when unknown); carried in error events.
    virtual int LastError() const { return 0; }
    // Words for the last failure when the code says too little (TLS); else empty.
    virtual std::string LastErrorText() const { return std::string(); }
    // From any thread: ends a Connect in progress at once and makes every later one
    // fail. For teardown, which must not wait out a connect time limit.
    virtual void Abort() {}
};

// The module's TCP client. Error events are delivered synchronously on the
// calling thread; the receiver may call Disconnect from inside errorEvent.
// Calls on a disconnected session fail quietly (0 / false / empty, no event).
// Not synchronised: one thread at a time (the module holds its session lock).
class OLM_API CTcpClientSession {
  public:
    enum _enErrorEvent {
        EVENT_NONE = 0,
        EVENT_PEER_CLOSED = 2, // the peer closed the connection (orderly close)
        EVENT_READ_FAIL = 3,   // a read failed (reset, error)
        EVENT_WRITE_FAIL = 4,  // a write failed or did not complete in time
    };

    CTcpClientSession();
    explicit CTcpClientSession(std::unique_ptr<ITcpTransport> transport);
    ~CTcpClientSession();

    // Whether the next Connects run inside TLS, and what they verify.
    void SetTls(const TlsClientConfig& config);
    const TlsClientConfig& Tls() const { return m_tlsConfig; }
    // Connects (address or host name). Failure is reported by the result only.
    bool Connect(const std::string& host, int port);
    void Disconnect();
    bool IsConnected() const;
    // Bytes readable without blocking. A peer that has closed raises event 2
    // once and yields 0; a socket error raises event 3 and yields 0.
    int BytesAvailable();
    // For a caller that sleeps until the server sends something: the descriptor
    // to poll, or -1 when polling it would not tell (no connection, a transport
    // without one, input already held above it).
    int QuietReadinessFd() const;
    // Reads up to n bytes that are available; returns the count (0 when none),
    // -1 after raising event 3.
    int ReadNetMessage(char* buffer, int n);
    // True only when every byte went out; otherwise raises event 4.
    bool SendNetMessage(const std::string& bytes);
    // TCP_USER_TIMEOUT in seconds.
    bool SetRetransmissionTimeout(int seconds);
    // The one call any thread may make: ITcpTransport::Abort.
    void AbortConnect();
    std::string GetLocalSockIp(int& port);
    // errno-style code of the transport's last failure (0 when unknown).
    int LastError() const;
    // Words for the last failure: the TLS layer's reason, or the code's text.
    std::string LastErrorText() const;
    // The TLS peer of the connection (empty fields on a plain one).
    TlsPeerInfo TlsPeer() const;
    void SetEventCallBack(IErrorEvent* errorEvent, IReadEvent* readEvent);

    // Replaces the transport (tests hand in a fake).
    void SetTransportForTest(std::unique_ptr<ITcpTransport> transport);

    CTcpClientSession(const CTcpClientSession&) = delete;
    CTcpClientSession& operator=(const CTcpClientSession&) = delete;

  private:
    void ReportPeerClosed();
    void Raise(_enErrorEvent event, int code, const std::string& text);
    void RaiseFailure(_enErrorEvent event, const char* what);
    // The layer in use: TLS over the byte transport, or the byte transport itself.
    ITcpTransport& Active() const;

    std::unique_ptr<ITcpTransport> m_transport;
    TlsClientConfig m_tlsConfig;
    std::unique_ptr<ITcpTransport> m_tls; // over *m_transport while TLS is on
    IErrorEvent* m_errorEvent = nullptr;
    IReadEvent* m_readEvent = nullptr;
    bool m_peerClosedReported = false;
};

// Receiver of TCP error events.
class OLM_API IErrorEvent {
  public:
    virtual ~IErrorEvent() = default;
    virtual void errorEvent(CTcpClientSession::_enErrorEvent event, int code, std::string text) = 0;
};

// Receiver of read events (the module polls instead and passes none).
class OLM_API IReadEvent {
  public:
    virtual ~IReadEvent() = default;
    virtual void readEvent(int bytes) = 0;
};

// Time limits of the real socket transport, in milliseconds.
struct SocketTransportLimits {
    int connectMsPerAddress = 5000;
    int sendMs = 10000;
};

// The real socket transport, with the default limits or with limits of its own
// (tests shorten them).
OLM_API std::unique_ptr<ITcpTransport> MakeSocketTransport();
OLM_API std::unique_ptr<ITcpTransport> MakeSocketTransport(const SocketTransportLimits& limits);
// TLS over `inner` (which must outlive it), verified as the configuration says.
OLM_API std::unique_ptr<ITcpTransport> MakeTlsTransport(ITcpTransport& inner,
                                                        const TlsClientConfig& config);

} // namespace olm
