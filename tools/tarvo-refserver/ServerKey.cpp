#include "ServerKey.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "AtomicFile.h"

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

// Runs an EVP_PKEY_decrypt / EVP_PKEY_sign style call twice: size, then data.
template <typename Operation>
bool RunSized(Operation operation, const CServerKey::Bytes& in, CServerKey::Bytes& out) {
    std::size_t length = 0;
    if (operation(nullptr, &length, in.data(), in.size()) <= 0) {
        return false;
    }
    CServerKey::Bytes result(length);
    if (operation(result.data(), &length, in.data(), in.size()) <= 0) {
        return false;
    }
    result.resize(length);
    out.swap(result);
    return true;
}

std::string PemText(EVP_PKEY* key, bool privatePart) {
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory) {
        return std::string();
    }
    const int written = privatePart ? PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr,
                                                               0, nullptr, nullptr)
                                    : PEM_write_bio_PUBKEY(memory.get(), key);
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    return written == 1 && length > 0 ? std::string(data, static_cast<std::size_t>(length))
                                      : std::string();
}

PkeyPtr ReadPrivateKey(const std::string& path) {
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file) {
        return nullptr;
    }
    PkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return nullptr;
    }
    return key;
}

} // namespace

struct CServerKey::Impl {
    PkeyPtr key;
};

CServerKey::CServerKey() : m_impl(std::make_unique<Impl>()) {}

CServerKey::~CServerKey() = default;

bool CServerKey::LoadOrCreate(const std::string& dir, std::string& error) {
    const std::string privatePath = dir + "/server_private.pem";
    const std::string publicPath = dir + "/server_public.pem";
    struct stat st {};
    if (::stat(privatePath.c_str(), &st) == 0) {
        m_impl->key = ReadPrivateKey(privatePath);
        if (!m_impl->key) {
            error = "cannot read the RSA private key " + privatePath;
            return false;
        }
    } else {
        m_impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kBits)));
        const std::string pem = m_impl->key ? PemText(m_impl->key.get(), true) : std::string();
        if (pem.empty() || !WriteFileAtomically(privatePath, pem, 0600)) {
            error = "cannot make the RSA key pair in " + dir;
            return false;
        }
    }
    const std::string publicPem = PemText(m_impl->key.get(), false);
    if (publicPem.empty() || !WriteFileAtomically(publicPath, publicPem, 0644)) {
        error = "cannot write " + publicPath;
        return false;
    }
    return true;
}

bool CServerKey::OpenSealed(const Bytes& in, Bytes& out) const {
    if (!m_impl->key || in.empty()) {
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

bool CServerKey::SealForModule(const Bytes& in, Bytes& out) const {
    if (!m_impl->key || in.empty()) {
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
