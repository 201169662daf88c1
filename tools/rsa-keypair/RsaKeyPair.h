#pragma once

#include <memory>
#include <string>
#include <vector>

#include "olm/OpensslHandles.h"

// An RSA key pair held in memory: the server side of the module's two RSA
// operations, with PEM text for storing it and for handing out the public half.
class CRsaKeyPair {
  public:
    using Bytes = std::vector<unsigned char>;

    CRsaKeyPair();
    ~CRsaKeyPair();
    CRsaKeyPair(CRsaKeyPair&&) noexcept;
    CRsaKeyPair& operator=(CRsaKeyPair&&) noexcept;

    // Replaces the pair with a new one; false (and no key) when that fails.
    bool Generate(unsigned bits);
    // Replaces the pair with the private key in a PEM file; false (and no key)
    // when the file is unreadable or holds no RSA key.
    bool LoadPrivateKeyPem(const std::string& path);

    bool valid() const;
    unsigned bits() const;

    // SubjectPublicKeyInfo PEM and unencrypted private key PEM; empty on failure.
    std::string PublicKeyPem() const;
    std::string PrivateKeyPem() const;

    // RSA-OAEP with SHA-256 (hash and MGF1), empty label.
    bool OpenSealed(const Bytes& in, Bytes& out) const;
    // A raw PKCS#1 v1.5 type-1 private-key operation without a digest; the module
    // recovers the bytes with the public key.
    bool SealForModule(const Bytes& in, Bytes& out) const;

    CRsaKeyPair(const CRsaKeyPair&) = delete;
    CRsaKeyPair& operator=(const CRsaKeyPair&) = delete;

  private:
    olm::EvpPkeyPtr m_key;
};
