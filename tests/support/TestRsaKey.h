#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvo_test {

// An RSA key pair made inside the test: the server side of the module's two RSA
// operations. The module is given PublicKeyPem() (or the file written by
// WritePublicKeyPem) as its server public key.
class TestRsaKey {
  public:
    using Bytes = std::vector<unsigned char>;

    // Generates a new pair; valid() tells whether that worked.
    explicit TestRsaKey(unsigned bits = 2048);
    // Loads a private key (PEM) written earlier by WritePrivateKeyPem.
    static std::unique_ptr<TestRsaKey> FromPrivateKeyPem(const std::string& path);
    ~TestRsaKey();

    bool valid() const;
    unsigned bits() const;

    // SubjectPublicKeyInfo PEM text, and the same written to a file.
    std::string PublicKeyPem() const;
    bool WritePublicKeyPem(const std::string& path) const;
    bool WritePrivateKeyPem(const std::string& path) const;

    // Opens what the module sealed for the server: RSA-OAEP SHA-256 decryption.
    bool OpenSealed(const Bytes& in, Bytes& out) const;
    // Seals for the module: a raw PKCS#1 v1.5 type-1 private-key operation (no
    // digest), which the module opens by signature recovery.
    bool SealForModule(const Bytes& in, Bytes& out) const;

    TestRsaKey(const TestRsaKey&) = delete;
    TestRsaKey& operator=(const TestRsaKey&) = delete;

  private:
    struct Impl;
    explicit TestRsaKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace tarvo_test
