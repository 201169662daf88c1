#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "olm/OpensslHandles.h"
#include "olm/TcpClientSession.h"

namespace olm {

// ITcpTransport inside verified TLS, over another transport that carries the
// bytes. The engine works on memory buffers: ciphertext leaves through the inner
// transport's bounded writes (so MSG_NOSIGNAL and the write limit hold) and comes
// in through its non-blocking reads. Plaintext is pulled out of the engine into a
// buffer of its own, so Available counts what a reader can take now, whatever
// records it arrived in.
class CTlsTransport : public ITcpTransport {
  public:
    CTlsTransport(ITcpTransport& inner, const TlsClientConfig& config);
    ~CTlsTransport() override;

    // ITcpTransport
    bool Connect(const std::string& host, int port) override;
    void Close() override;
    bool IsOpen() const override;
    int Available(bool& peerClosed) override;
    int Read(char* buf, int n) override;
    bool Write(const char* data, std::size_t n) override;
    bool WriteWithin(const char* data, std::size_t n, int limitMs) override;
    bool WaitReadable(int limitMs) override;
    int ReadinessFd() const override { return IsOpen() ? m_inner.ReadinessFd() : -1; }
    bool HoldsInput() const override { return m_engineInput || Buffered() > 0 || m_peerClosed; }
    bool SetUserTimeout(int seconds) override;
    std::string LocalAddress(int& port) const override;
    int LastError() const override;
    std::string LastErrorText() const override;
    void Abort() override;

    const TlsPeerInfo& Peer() const { return m_peer; }

    CTlsTransport(const CTlsTransport&) = delete;
    CTlsTransport& operator=(const CTlsTransport&) = delete;

  private:
    // The first verification failure, as the verify callback saw it.
    struct VerifyFailure {
        int code = 0;
        std::string subject;
        std::string issuer;
        std::string notAfter;
    };

    bool Begin();
    bool Handshake();
    bool ReceiveForHandshake(long long deadlineMs);
    bool LostInHandshake(int code);
    bool Flush(long long deadlineMs);
    int Pull();
    std::size_t Buffered() const { return m_plain.size() - m_plainRead; }
    void RecordPeer();
    std::string HandshakeFailure() const;
    std::string VerifyFailureText() const;
    bool Fail(int code, const std::string& text);
    static int OnVerify(int ok, X509_STORE_CTX* store);

    ITcpTransport& m_inner;
    TlsClientConfig m_config;
    SslPtr m_ssl;
    BIO* m_in = nullptr;  // owned by m_ssl: ciphertext from the server
    BIO* m_out = nullptr; // owned by m_ssl: ciphertext for the server
    std::string m_plain;  // plaintext pulled out of the engine, not yet read
    std::size_t m_plainRead = 0;
    bool m_peerClosed = false;
    bool m_engineInput = false; // the engine was given ciphertext it may not have used up
    std::string m_firstBytes;   // the server's first bytes, to tell TLS from not
    VerifyFailure m_verify;
    TlsPeerInfo m_peer;
    int m_lastError = 0;
    std::string m_lastErrorText;
};

} // namespace olm
