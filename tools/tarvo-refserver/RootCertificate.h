#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "olm/OpensslHandles.h"

// The HTTPS identity of the server: a root certificate (EC P-256, CA) kept in
// DIR/root.crt with its key in DIR/root_private.pem (0600), made on first start
// and loaded afterwards, and a server certificate for "localhost" and 127.0.0.1
// issued by it at every start. Clients trust DIR/root.crt (the demo and the
// tests install it as the agent's certificate file conf/root.crt).
class CRootCertificate {
  public:
    CRootCertificate();
    ~CRootCertificate();

    // False with a reason when the files cannot be read or made.
    bool LoadOrCreate(const std::string& dir, std::string& error);

    // The TLS server context (TLS 1.2 and later) with the server certificate.
    SSL_CTX* Context() const { return m_context.get(); }
    // The PEM text of DIR/root.crt, exactly as the file holds it.
    const std::string& RootPem() const { return m_strRootPem; }

    static std::string CertificatePath(const std::string& dir) { return dir + "/root.crt"; }

    CRootCertificate(const CRootCertificate&) = delete;
    CRootCertificate& operator=(const CRootCertificate&) = delete;

  private:
    olm::SslCtxPtr m_context;
    std::string m_strRootPem;
};
