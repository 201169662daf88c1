#include "CertificateAuthority.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

namespace {

olm::EvpPkeyPtr NewKey() {
    return olm::EvpPkeyPtr(EVP_EC_gen("P-256"));
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

template <typename Handle, typename Reader> Handle FromPem(const std::string& pem, Reader read) {
    olm::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Handle(bio ? read(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    const olm::X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetRandomSerial(X509* cert) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1) {
        return false;
    }
    serial[0] &= 0x7F; // a positive number
    const olm::BignumPtr number(BN_bin2bn(serial, sizeof(serial), nullptr));
    const olm::Asn1IntegerPtr asn1(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    return asn1 && X509_set_serialNumber(cert, asn1.get()) == 1;
}

bool AddRootExtensions(X509* cert) {
    return AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           AddExtension(cert, cert, NID_subject_key_identifier, "hash");
}

bool AddServerExtensions(X509* cert, X509* issuer) {
    return AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(cert, issuer, NID_key_usage, "critical,digitalSignature") &&
           AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth") &&
           AddExtension(cert, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
           AddExtension(cert, issuer, NID_authority_key_identifier, "keyid");
}

// A certificate for `key` named `commonName`, issued by `issuer` (itself when
// null) and not yet signed.
olm::X509Ptr NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                            long validFromSeconds, long validUntilSeconds) {
    olm::X509Ptr cert(X509_new());
    if (!cert || !SetRandomSerial(cert.get())) {
        return nullptr;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_set_version(cert.get(), 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), validFromSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), validUntilSeconds) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) {
        return nullptr;
    }
    return cert;
}

} // namespace

bool CCertificateAuthority::Create(const std::string& commonName, long validFromSeconds,
                                   long validUntilSeconds) {
    m_key = NewKey();
    m_root = m_key ? NewCertificate(m_key.get(), commonName, nullptr, validFromSeconds,
                                    validUntilSeconds)
                   : nullptr;
    if (!m_root || !AddRootExtensions(m_root.get()) ||
        X509_sign(m_root.get(), m_key.get(), EVP_sha256()) <= 0) {
        m_root.reset();
        m_key.reset();
    }
    return valid();
}

bool CCertificateAuthority::Load(const std::string& certificatePem, const std::string& keyPem) {
    m_key = FromPem<olm::EvpPkeyPtr>(keyPem, PEM_read_bio_PrivateKey);
    m_root = FromPem<olm::X509Ptr>(certificatePem, PEM_read_bio_X509);
    if (!m_key || !m_root || X509_check_private_key(m_root.get(), m_key.get()) != 1) {
        m_root.reset();
        m_key.reset();
    }
    return valid();
}

CCertificateAuthority::stIssued CCertificateAuthority::IssueServer(const std::string& commonName,
                                                                   long validFromSeconds,
                                                                   long validUntilSeconds) const {
    stIssued issued;
    if (!valid()) {
        return issued;
    }
    issued.key = NewKey();
    issued.certificate = issued.key ? NewCertificate(issued.key.get(), commonName, m_root.get(),
                                                     validFromSeconds, validUntilSeconds)
                                    : nullptr;
    if (!issued.certificate || !AddServerExtensions(issued.certificate.get(), m_root.get()) ||
        X509_sign(issued.certificate.get(), m_key.get(), EVP_sha256()) <= 0) {
        return stIssued();
    }
    return issued;
}

std::string CCertificateAuthority::CertificatePem(X509* certificate) {
    olm::BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && certificate != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1
               ? BioText(bio.get())
               : std::string();
}

std::string CCertificateAuthority::PrivateKeyPem(EVP_PKEY* key) {
    olm::BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && key != nullptr &&
                   PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1
               ? BioText(bio.get())
               : std::string();
}
