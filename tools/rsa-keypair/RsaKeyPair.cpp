#include "RsaKeyPair.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

using olm::BioPtr;
using olm::EvpPkeyCtxPtr;

// Runs an EVP_PKEY_decrypt / EVP_PKEY_sign style call twice: size, then data.
template <typename Operation>
bool RunSized(Operation operation, const CRsaKeyPair::Bytes& in, CRsaKeyPair::Bytes& out) {
    // The null-output call yields an upper bound and the second call the real length. Decrypting a
    // 32-byte message with a 2048-bit key allocates 256 bytes, then shrinks to 32. Working in a
    // local vector leaves out untouched on failure and lets in and out be the same object.
    std::size_t length = 0;
    if (operation(nullptr, &length, in.data(), in.size()) <= 0) {
        return false;
    }
    CRsaKeyPair::Bytes result(length);
    if (operation(result.data(), &length, in.data(), in.size()) <= 0) {
        return false;
    }
    result.resize(length);
    out.swap(result);
    return true;
}

std::string PemText(EVP_PKEY* key, bool privatePart) {
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!key || !memory) {
        return std::string();
    }
    const int written = privatePart ? PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr,
                                                               0, nullptr, nullptr)
                                    : PEM_write_bio_PUBKEY(memory.get(), key);
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    // The bytes belong to the memory BIO, so they are copied into the string before it is freed on
    // return.
    return written == 1 && length > 0 ? std::string(data, static_cast<std::size_t>(length))
                                      : std::string();
}

} // namespace

CRsaKeyPair::CRsaKeyPair() = default;
CRsaKeyPair::~CRsaKeyPair() = default;
// A moved-from pair holds no key, so its valid() is false.
CRsaKeyPair::CRsaKeyPair(CRsaKeyPair&&) noexcept = default;
CRsaKeyPair& CRsaKeyPair::operator=(CRsaKeyPair&&) noexcept = default;

bool CRsaKeyPair::Generate(unsigned bits) {
    // The key size is read as a variadic size_t, so the cast is required. A failed generation
    // returns null, which also drops the former key.
    m_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    return valid();
}

bool CRsaKeyPair::LoadPrivateKeyPem(const std::string& path) {
    m_key.reset();
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file) {
        return false;
    }
    m_key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // The PEM reader accepts other key types too; an EC key, for instance, would otherwise pass
    // valid().
    if (m_key && EVP_PKEY_get_base_id(m_key.get()) != EVP_PKEY_RSA) {
        m_key.reset();
    }
    return valid();
}

bool CRsaKeyPair::valid() const {
    return m_key != nullptr;
}

unsigned CRsaKeyPair::bits() const {
    return valid() ? static_cast<unsigned>(EVP_PKEY_get_bits(m_key.get())) : 0;
}

std::string CRsaKeyPair::PublicKeyPem() const {
    return PemText(m_key.get(), false);
}

std::string CRsaKeyPair::PrivateKeyPem() const {
    return PemText(m_key.get(), true);
}

bool CRsaKeyPair::OpenSealed(const Bytes& in, Bytes& out) const {
    if (!valid()) {
        return false;
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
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

bool CRsaKeyPair::SealForModule(const Bytes& in, Bytes& out) const {
    if (!valid()) {
        return false;
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    return RunSized([&](unsigned char* to, std::size_t* length, const unsigned char* from,
                        std::size_t n) { return EVP_PKEY_sign(ctx.get(), to, length, from, n); },
                    in, out);
}
