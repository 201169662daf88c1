#include "TlsTransport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "olm/Clock.h"
#include "olm/Resolver.h"

namespace olm {

namespace {

// Plaintext held for the reader at most (one record more may come on top); the
// frame reader takes a body in parts, so it never needs more to go on.
constexpr std::size_t kMaxBufferedPlain = 256 * 1024;
// A drained buffer bigger than this is given back (memory after a burst).
constexpr std::size_t kKeptPlainCapacity = 32 * 1024;
// One record's worth at a time: the buffer of ciphertext stays that small.
constexpr int kWriteChunk = 16 * 1024;
constexpr int kReadChunk = 16 * 1024;
constexpr std::size_t kMaxNameText = 256;

long long NowMs() {
    return Clock().MonotonicMs();
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// RFC 2253 form, which escapes control characters and bytes above 0x7f: the
// text is the peer's and goes into logs.
std::string NameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    std::string text = BioText(bio.get());
    return text.size() > kMaxNameText ? text.substr(0, kMaxNameText) + "..." : text;
}

std::string TimeText(const ASN1_TIME* time) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1) {
        return "?";
    }
    return BioText(bio.get());
}

std::string OpensslErrorText() {
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(error);
    if (reason != nullptr) {
        return reason;
    }
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof(text));
    return text;
}

std::string ErrnoText(int code) {
    char buffer[128] = {};
    return strerror_r(code, buffer, sizeof(buffer));
}

// A TLS record begins with a content type from 20 to 24 and the major version 3.
bool LooksLikeTls(const std::string& bytes) {
    if (bytes.empty()) {
        return false;
    }
    const auto type = static_cast<unsigned char>(bytes[0]);
    return type >= 20 && type <= 24 && (bytes.size() < 2 || bytes[1] == 3);
}

bool IsUntrusted(int code) {
    switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return true;
    default:
        return false;
    }
}

} // namespace

CTlsTransport::CTlsTransport(ITcpTransport& inner, const TlsClientConfig& config)
    : m_inner(inner), m_config(config) {}

CTlsTransport::~CTlsTransport() {
    Close();
}

bool CTlsTransport::Connect(const std::string& host, int port) {
    Close();
    m_lastError = 0;
    m_lastErrorText.clear();
    m_verify = VerifyFailure();
    m_peer = TlsPeerInfo();
    // The engine first: a roots file that cannot be used costs no connection.
    const bool begun = Begin();
    if (begun && !m_inner.Connect(host, port)) {
        m_ssl.reset();
        m_in = m_out = nullptr;
        return false; // the inner transport's reason stands
    }
    if (begun && Handshake()) {
        return true;
    }
    m_ssl.reset();
    m_in = m_out = nullptr;
    m_inner.Close();
    return false;
}

// The engine for one connection: TLS 1.2 at least, the default ciphers, the
// peer verified against the roots file and the name.
bool CTlsTransport::Begin() {
    const std::string& name = m_config.verifyName;
    if (name.empty()) {
        return Fail(EINVAL, "no name to verify the server's certificate against");
    }
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        return Fail(ENOMEM, "TLS cannot be set up: " + OpensslErrorText());
    }
    if (m_config.caFile.empty() ||
        SSL_CTX_load_verify_locations(context.get(), m_config.caFile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return Fail(ENOENT,
                    "the TLS roots file " + m_config.caFile + " cannot be read or holds no root");
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, &CTlsTransport::OnVerify);
    m_ssl.reset(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!m_ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return Fail(ENOMEM, "TLS cannot be set up: " + OpensslErrorText());
    }
    SSL_set_bio(m_ssl.get(), in, out);
    m_in = in;
    m_out = out;
    SSL_set_app_data(m_ssl.get(), this);
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl.get());
    bool named = false;
    if (IsAddressLiteral(name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1; // no SNI for addresses
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(m_ssl.get(), name.c_str()) == 1 &&
                SSL_set1_host(m_ssl.get(), name.c_str()) == 1;
    }
    if (!named) {
        return Fail(EINVAL, "the name " + name + " cannot be verified");
    }
    // An idle session keeps no record buffers.
    SSL_set_mode(m_ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_connect_state(m_ssl.get());
    return true;
}

bool CTlsTransport::Handshake() {
    const long long deadline = NowMs() + m_config.handshakeMs;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(m_ssl.get());
        const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), rc);
        // Whatever the engine wrote goes out first, an alert about the failure too.
        if (!Flush(deadline)) {
            return LostInHandshake(m_lastError);
        }
        if (rc == 1) {
            RecordPeer();
            m_engineInput = true; // records may have come with the handshake's last flight
            return true;
        }
        if (error != SSL_ERROR_WANT_READ) {
            return Fail(EPROTO, HandshakeFailure());
        }
        if (!ReceiveForHandshake(deadline)) {
            return false;
        }
    }
}

bool CTlsTransport::ReceiveForHandshake(long long deadlineMs) {
    const long long remaining = deadlineMs - NowMs();
    if (remaining <= 0 ||
        !m_inner.WaitReadable(static_cast<int>(std::min<long long>(remaining, INT_MAX)))) {
        if (m_inner.LastError() == ECANCELED) {
            return Fail(ECANCELED, "stopped during the TLS handshake");
        }
        return Fail(ETIMEDOUT, "no TLS answer within " + std::to_string(m_config.handshakeMs) +
                                   " ms (not TLS, or a server that does not answer)");
    }
    bool closed = false;
    const int available = m_inner.Available(closed);
    if (available < 0 || closed) {
        return LostInHandshake(available < 0 ? m_inner.LastError() : ECONNRESET);
    }
    char chunk[kReadChunk];
    const int got = m_inner.Read(chunk, std::min(available, kReadChunk));
    if (got < 0) {
        return LostInHandshake(m_inner.LastError());
    }
    if (m_firstBytes.size() < 5) {
        m_firstBytes.append(chunk, static_cast<std::size_t>(std::min(got, 5)));
    }
    return got == 0 || BIO_write(m_in, chunk, got) == got ||
           Fail(ENOMEM, "TLS cannot buffer the server's answer");
}

// The connection ended or failed in the handshake. A server that ends it
// before it has sent a byte does not speak TLS: a TLS server answers a hello.
bool CTlsTransport::LostInHandshake(int code) {
    if (code == ECANCELED) {
        return Fail(code, "stopped during the TLS handshake");
    }
    const bool ended = code == ECONNRESET || code == EPIPE;
    if (ended && m_firstBytes.empty()) {
        return Fail(code, "not TLS: the server closed the connection without a TLS answer");
    }
    if (ended) {
        return Fail(code, "the server closed the connection during the TLS handshake");
    }
    return Fail(code, "the connection failed during the TLS handshake: " + ErrnoText(code));
}

// Sends what the engine has written, within the deadline.
bool CTlsTransport::Flush(long long deadlineMs) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(m_out, &data);
    if (size <= 0) {
        return true;
    }
    const long long remaining = std::max<long long>(0, deadlineMs - NowMs());
    const bool sent =
        m_inner.WriteWithin(data, static_cast<std::size_t>(size),
                            static_cast<int>(std::min<long long>(remaining, INT_MAX)));
    (void)BIO_reset(m_out);
    if (!sent) {
        return Fail(m_inner.LastError(), std::string());
    }
    return true;
}

// Moves every plaintext byte the engine can give now into the buffer, feeding
// it what the inner transport holds. -1 on a failure; a close (a close notice or
// the connection's end) is remembered for Available.
int CTlsTransport::Pull() {
    char chunk[kReadChunk];
    while (Buffered() < kMaxBufferedPlain) {
        // The engine is asked only when it was given bytes it has not yet said it
        // needs more after: an idle session's pass does not touch OpenSSL at all.
        if (m_engineInput) {
            ERR_clear_error();
            const int got = SSL_read(m_ssl.get(), chunk, sizeof(chunk));
            if (got > 0) {
                if (m_plainRead > 0 && m_plainRead >= m_plain.size() / 2) {
                    m_plain.erase(0, m_plainRead);
                    m_plainRead = 0;
                }
                m_plain.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            const int error = SSL_get_error(m_ssl.get(), got);
            // Reading may make the engine answer (a key update).
            if (!Flush(NowMs() + m_config.sendMs)) {
                return -1;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                m_peerClosed = true;
                break;
            }
            if (error != SSL_ERROR_WANT_READ) {
                Fail(EPROTO, "TLS record refused: " + OpensslErrorText());
                return -1;
            }
            m_engineInput = false; // every byte given was taken in: it needs more
        }
        bool closed = false;
        const int available = m_inner.Available(closed);
        if (available < 0) {
            Fail(m_inner.LastError(), std::string());
            return -1;
        }
        if (closed) {
            m_peerClosed = true; // with or without a close notice: the server is gone
            break;
        }
        if (available == 0) {
            break;
        }
        const int got = m_inner.Read(chunk, std::min(available, kReadChunk));
        if (got < 0) {
            Fail(m_inner.LastError(), std::string());
            return -1;
        }
        if (got == 0) {
            break;
        }
        if (BIO_write(m_in, chunk, got) != got) {
            Fail(ENOMEM, "TLS cannot buffer the server's data");
            return -1;
        }
        m_engineInput = true;
    }
    return 0;
}

void CTlsTransport::Close() {
    if (m_ssl && m_inner.IsOpen() && SSL_is_init_finished(m_ssl.get())) {
        // A close notice, if the socket takes it at once; nobody waits for it.
        ERR_clear_error();
        SSL_shutdown(m_ssl.get());
        Flush(NowMs());
    }
    m_ssl.reset();
    m_in = m_out = nullptr;
    std::string().swap(m_plain);
    m_plainRead = 0;
    m_peerClosed = false;
    m_engineInput = false;
    m_firstBytes.clear();
    m_inner.Close();
}

bool CTlsTransport::IsOpen() const {
    return m_ssl != nullptr && m_inner.IsOpen();
}

int CTlsTransport::Available(bool& peerClosed) {
    peerClosed = false;
    if (!IsOpen()) {
        Fail(ENOTCONN, std::string());
        return -1;
    }
    if (Pull() < 0) {
        return -1;
    }
    if (Buffered() > 0) {
        return static_cast<int>(std::min<std::size_t>(Buffered(), INT_MAX));
    }
    peerClosed = m_peerClosed;
    return 0;
}

int CTlsTransport::Read(char* buf, int n) {
    if (!IsOpen()) {
        Fail(ENOTCONN, std::string());
        return -1;
    }
    if (buf == nullptr || n <= 0) {
        return 0;
    }
    if (Buffered() == 0 && Pull() < 0) {
        return -1;
    }
    const std::size_t take = std::min(Buffered(), static_cast<std::size_t>(n));
    std::memcpy(buf, m_plain.data() + m_plainRead, take);
    m_plainRead += take;
    if (m_plainRead == m_plain.size()) {
        m_plainRead = 0;
        if (m_plain.capacity() > kKeptPlainCapacity) {
            std::string().swap(m_plain);
        } else {
            m_plain.clear();
        }
    }
    return static_cast<int>(take);
}

bool CTlsTransport::Write(const char* data, std::size_t n) {
    return WriteWithin(data, n, m_config.sendMs);
}

bool CTlsTransport::WriteWithin(const char* data, std::size_t n, int limitMs) {
    if (!IsOpen()) {
        return Fail(ENOTCONN, std::string());
    }
    const long long deadline = NowMs() + limitMs;
    std::size_t sent = 0;
    while (sent < n) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n - sent, kWriteChunk));
        ERR_clear_error();
        const int wrote = SSL_write(m_ssl.get(), data + sent, chunk);
        if (wrote <= 0) {
            return Fail(EPROTO, "TLS write refused: " + OpensslErrorText());
        }
        sent += static_cast<std::size_t>(wrote);
        if (!Flush(deadline)) {
            return false;
        }
    }
    return true;
}

bool CTlsTransport::WaitReadable(int limitMs) {
    if (Buffered() > 0 || (m_ssl && SSL_pending(m_ssl.get()) > 0)) {
        return true;
    }
    return m_inner.WaitReadable(limitMs);
}

bool CTlsTransport::SetUserTimeout(int seconds) {
    return m_inner.SetUserTimeout(seconds);
}

std::string CTlsTransport::LocalAddress(int& port) const {
    return m_inner.LocalAddress(port);
}

int CTlsTransport::LastError() const {
    return m_lastError != 0 ? m_lastError : m_inner.LastError();
}

std::string CTlsTransport::LastErrorText() const {
    return m_lastErrorText;
}

void CTlsTransport::Abort() {
    m_inner.Abort();
}

void CTlsTransport::RecordPeer() {
    m_peer.protocol = SSL_get_version(m_ssl.get());
    m_peer.cipher = SSL_get_cipher_name(m_ssl.get());
    m_peer.verifiedName = m_config.verifyName;
    if (const X509* cert = SSL_get0_peer_certificate(m_ssl.get())) {
        m_peer.subject = NameText(X509_get_subject_name(cert));
        m_peer.issuer = NameText(X509_get_issuer_name(cert));
        m_peer.notAfter = TimeText(X509_get0_notAfter(cert));
    }
}

std::string CTlsTransport::HandshakeFailure() const {
    if (m_verify.code != 0) {
        return VerifyFailureText();
    }
    if (!m_firstBytes.empty() && !LooksLikeTls(m_firstBytes)) {
        return "not TLS: the server's answer is not a TLS record";
    }
    return "TLS handshake failed: " + OpensslErrorText();
}

std::string CTlsTransport::VerifyFailureText() const {
    const std::string& subject = m_verify.subject;
    switch (m_verify.code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name mismatch: the server's certificate (" + subject + ") is not issued for " +
               m_config.verifyName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired: the certificate " + subject + " expired " + m_verify.notAfter;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not yet valid: the certificate " + subject + " is not valid yet";
    default:
        break;
    }
    if (IsUntrusted(m_verify.code)) {
        return "not trusted: the server's certificate (" + subject + ", issued by " +
               m_verify.issuer + ") does not lead to a root in " + m_config.caFile;
    }
    return std::string("certificate refused: ") + X509_verify_cert_error_string(m_verify.code) +
           " (" + subject + ")";
}

bool CTlsTransport::Fail(int code, const std::string& text) {
    m_lastError = code;
    m_lastErrorText = text;
    return false;
}

// Keeps the first failure the chain check reports; verification still fails.
int CTlsTransport::OnVerify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) {
        return ok;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<CTlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    if (self == nullptr || self->m_verify.code != 0) {
        return ok;
    }
    self->m_verify.code = X509_STORE_CTX_get_error(store);
    if (const X509* cert = X509_STORE_CTX_get_current_cert(store)) {
        self->m_verify.subject = NameText(X509_get_subject_name(cert));
        self->m_verify.issuer = NameText(X509_get_issuer_name(cert));
        self->m_verify.notAfter = TimeText(X509_get0_notAfter(cert));
    }
    return ok;
}

std::unique_ptr<ITcpTransport> MakeTlsTransport(ITcpTransport& inner,
                                                const TlsClientConfig& config) {
    return std::make_unique<CTlsTransport>(inner, config);
}

} // namespace olm
