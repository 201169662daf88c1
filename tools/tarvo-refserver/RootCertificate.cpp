#include "RootCertificate.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "olm/FileUtil.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr long kRootDays = 3650;
constexpr long kServerDays = 825;
constexpr std::size_t kMaxPemBytes = 64 * 1024;

std::string ReadSmallFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text(kMaxPemBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text.size() > kMaxPemBytes ? std::string() : text;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

PkeyPtr NewKey() {
    return PkeyPtr(EVP_EC_gen("P-256"));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate for `key` with the common name `cn`, issued by `issuer` (itself
// when null) under `issuerKey`.
X509Ptr MakeCertificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long days,
                        bool ca) {
    X509Ptr cert(X509_new());
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof(serial)) != 1) {
        return nullptr;
    }
    serial[0] &= 0x7F; // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    ASN1_INTEGER* asn1 = number != nullptr ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    const bool serialSet = asn1 != nullptr && X509_set_serialNumber(cert.get(), asn1) == 1;
    ASN1_INTEGER_free(asn1);
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!serialSet || X509_set_version(cert.get(), 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) {
        return nullptr;
    }
    X509* signer = issuer != nullptr ? issuer : cert.get();
    const bool extended =
        ca ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                 AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                 AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
           : AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                 AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                 AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                 AddExtension(cert.get(), signer, NID_subject_alt_name,
                              "DNS:localhost,IP:127.0.0.1,IP:::1") &&
                 AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (!extended || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

std::string CertificatePem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && PEM_write_bio_X509(bio.get(), cert) == 1 ? BioText(bio.get()) : std::string();
}

std::string PrivateKeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) ==
                       1
               ? BioText(bio.get())
               : std::string();
}

template <typename T, typename Reader> T FromPem(const std::string& pem, Reader read) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return T(bio ? read(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

CRootCertificate::CRootCertificate() = default;
CRootCertificate::~CRootCertificate() = default;

bool CRootCertificate::LoadOrCreate(const std::string& dir, std::string& error) {
    const std::string keyPath = dir + "/root_private.pem";
    const std::string certPath = CertificatePath(dir);
    PkeyPtr rootKey;
    X509Ptr root;
    struct stat st {};
    if (::stat(keyPath.c_str(), &st) == 0) {
        rootKey = FromPem<PkeyPtr>(ReadSmallFile(keyPath), PEM_read_bio_PrivateKey);
        m_strRootPem = ReadSmallFile(certPath);
        root = FromPem<X509Ptr>(m_strRootPem, PEM_read_bio_X509);
        if (!rootKey || !root || X509_check_private_key(root.get(), rootKey.get()) != 1) {
            error = "cannot read the root certificate " + certPath + " and its key " + keyPath;
            return false;
        }
    } else {
        rootKey = NewKey();
        root = rootKey ? MakeCertificate(rootKey.get(), "tarvo-refserver root", nullptr,
                                         rootKey.get(), kRootDays, true)
                       : nullptr;
        m_strRootPem = root ? CertificatePem(root.get()) : std::string();
        const std::string keyPem = rootKey ? PrivateKeyPem(rootKey.get()) : std::string();
        if (m_strRootPem.empty() || keyPem.empty() ||
            !olm::CFileUtil::WriteFileAtomic(keyPath, keyPem, 0600) ||
            !olm::CFileUtil::WriteFileAtomic(certPath, m_strRootPem, 0644)) {
            error = "cannot make the root certificate in " + dir;
            return false;
        }
    }
    PkeyPtr serverKey = NewKey();
    X509Ptr server = serverKey ? MakeCertificate(serverKey.get(), "localhost", root.get(),
                                                 rootKey.get(), kServerDays, false)
                               : nullptr;
    m_context.reset(SSL_CTX_new(TLS_server_method()));
    if (!server || !m_context ||
        SSL_CTX_set_min_proto_version(m_context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(m_context.get(), server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_context.get(), serverKey.get()) != 1 ||
        SSL_CTX_add1_chain_cert(m_context.get(), root.get()) != 1) {
        error = "cannot make the server certificate";
        m_context.reset();
        return false;
    }
    return true;
}
