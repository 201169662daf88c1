#include "support/TestRsaKey.h"

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace tarvo_test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Runs an EVP_PKEY_decrypt/EVP_PKEY_sign style call twice: size, then data.
template <typename Operation>
bool RunSized(Operation operation, const TestRsaKey::Bytes& in, TestRsaKey::Bytes& out) {
    std::size_t length = 0;
    if (operation(nullptr, &length, in.data(), in.size()) <= 0) {
        return false;
    }
    TestRsaKey::Bytes result(length);
    if (operation(result.data(), &length, in.data(), in.size()) <= 0) {
        return false;
    }
    result.resize(length);
    out.swap(result);
    return true;
}

} // namespace

struct TestRsaKey::Impl {
    PkeyPtr key;
};

TestRsaKey::TestRsaKey(unsigned bits) : m_impl(std::make_unique<Impl>()) {
    m_impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

TestRsaKey::TestRsaKey(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

TestRsaKey::~TestRsaKey() = default;

std::unique_ptr<TestRsaKey> TestRsaKey::FromPrivateKeyPem(const std::string& path) {
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!impl->key || EVP_PKEY_get_base_id(impl->key.get()) != EVP_PKEY_RSA) {
        return nullptr;
    }
    return std::unique_ptr<TestRsaKey>(new TestRsaKey(std::move(impl)));
}

bool TestRsaKey::valid() const {
    return m_impl->key != nullptr;
}

unsigned TestRsaKey::bits() const {
    return valid() ? static_cast<unsigned>(EVP_PKEY_get_bits(m_impl->key.get())) : 0;
}

std::string TestRsaKey::PublicKeyPem() const {
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!valid() || !memory || PEM_write_bio_PUBKEY(memory.get(), m_impl->key.get()) != 1) {
        return std::string();
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

bool TestRsaKey::WritePublicKeyPem(const std::string& path) const {
    BioPtr file(BIO_new_file(path.c_str(), "w"));
    return valid() && file && PEM_write_bio_PUBKEY(file.get(), m_impl->key.get()) == 1;
}

bool TestRsaKey::WritePrivateKeyPem(const std::string& path) const {
    BioPtr file(BIO_new_file(path.c_str(), "w"));
    return valid() && file &&
           PEM_write_bio_PrivateKey(file.get(), m_impl->key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1;
}

bool TestRsaKey::OpenSealed(const Bytes& in, Bytes& out) const {
    if (!valid()) {
        return false;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
        return false;
    }
    return RunSized([&](unsigned char* to, std::size_t* length, const unsigned char* from,
                        std::size_t n) { return EVP_PKEY_decrypt(ctx.get(), to, length, from, n); },
                    in, out);
}

bool TestRsaKey::SealForModule(const Bytes& in, Bytes& out) const {
    if (!valid()) {
        return false;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    return RunSized([&](unsigned char* to, std::size_t* length, const unsigned char* from,
                        std::size_t n) { return EVP_PKEY_sign(ctx.get(), to, length, from, n); },
                    in, out);
}

} // namespace tarvo_test
