#pragma once

#include <string>

#include "RsaKeyPair.h"

// The server's RSA key pair: DIR/server_private.pem (mode 0600) and
// DIR/server_public.pem, made on first start (RSA 3072) and loaded afterwards.
// It opens what the module sealed for the server and seals for the module.
class CServerKey {
  public:
    using Bytes = CRsaKeyPair::Bytes;

    static constexpr unsigned kBits = 3072;

    CServerKey() = default;

    // Loads DIR/server_private.pem, or makes a new pair when it is missing, and
    // (re)writes DIR/server_public.pem. False with a reason on failure.
    bool LoadOrCreate(const std::string& dir, std::string& error);

    // RSA-OAEP with SHA-256 (hash and MGF1), empty label.
    bool OpenSealed(const Bytes& in, Bytes& out) const;
    // A raw PKCS#1 v1.5 type-1 private-key operation without a digest; the module
    // recovers the bytes with the public key.
    bool SealForModule(const Bytes& in, Bytes& out) const;

    CServerKey(const CServerKey&) = delete;
    CServerKey& operator=(const CServerKey&) = delete;

  private:
    CRsaKeyPair m_key;
};
