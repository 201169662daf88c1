#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

using Bytes = std::vector<unsigned char>;

// The process-wide cipher interface.
// - Aes*: AES-256-ECB with PKCS#7 padding; key = the first 32 bytes of the key
//   argument (shorter fails); empty input fails; decryption fails when the final
//   block does not unpad.
// - SealForServer: RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) under the server
//   public key. OpenFromServer: PKCS#1 v1.5 signature recovery under that key.
class OLM_API IOpensslInterface {
  public:
    virtual ~IOpensslInterface() = default;
    virtual bool OpenFromServer(const Bytes& in, Bytes& out) = 0;
    virtual bool SealForServer(const Bytes& in, Bytes& out) = 0;
    virtual bool AesEncrypt(const Bytes& data, const Bytes& key, Bytes& out) = 0;
    virtual bool AesEncryptString(const std::string& data, const std::string& key, Bytes& out) = 0;
    // The same for `length` bytes at `data`, so a caller encrypts a part of its buffer.
    virtual bool AesEncryptBytes(const unsigned char* data, std::size_t length,
                                 const std::string& key, Bytes& out) = 0;
    virtual bool AesDecrypt(const Bytes& data, const Bytes& key, Bytes& out) = 0;
    virtual bool AesDecryptString(const Bytes& data, const std::string& key, std::string& out) = 0;

    // The server public key (PEM, SubjectPublicKeyInfo, RSA >= 2048 bits). Until a
    // key is loaded the two RSA operations fail.
    virtual bool LoadServerPublicKey(const std::string& pemPath) = 0;
};

// Created on first call; RemoveOpensslInterface releases it (the next call makes
// a new one).
OLM_API IOpensslInterface* GetOpensslInterface();
OLM_API void RemoveOpensslInterface();

} // namespace olm
