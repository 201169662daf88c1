#pragma once

#include <string>

#include "olm/OpensslHandles.h"

// A certificate authority minted in memory for loopback TLS servers: an EC P-256
// root (CA) that issues server certificates for "localhost", 127.0.0.1 and ::1,
// all signed with SHA-256 and a random serial. Validity is given in seconds from
// now: a negative end makes a certificate expired, a positive start one not
// valid yet.
class CCertificateAuthority {
  public:
    // A server certificate and its private key; both null when issuing failed.
    struct stIssued {
        olm::X509Ptr certificate;
        olm::EvpPkeyPtr key;
    };

    // Replaces the root with a fresh self-signed one and a new key; false (and
    // no root) on failure.
    bool Create(const std::string& commonName, long validFromSeconds, long validUntilSeconds);
    // Replaces the root with the PEM certificate and key given; false (and no
    // root) when either is unreadable or the key is not the certificate's.
    bool Load(const std::string& certificatePem, const std::string& keyPem);

    bool valid() const { return m_root && m_key; }
    X509* Root() const { return m_root.get(); }
    // PEM text of the root and of its key (unencrypted); empty without a root.
    std::string RootPem() const { return CertificatePem(m_root.get()); }
    std::string RootKeyPem() const { return PrivateKeyPem(m_key.get()); }

    // A server certificate for a new key, issued by the root.
    stIssued IssueServer(const std::string& commonName, long validFromSeconds,
                         long validUntilSeconds) const;

    static std::string CertificatePem(X509* certificate);
    static std::string PrivateKeyPem(EVP_PKEY* key);

  private:
    olm::X509Ptr m_root;
    olm::EvpPkeyPtr m_key;
};
