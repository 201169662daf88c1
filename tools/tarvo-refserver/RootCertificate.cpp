#include "RootCertificate.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "CertificateAuthority.h"
#include "olm/FileUtil.h"

namespace {

constexpr long kDaySeconds = 24 * 3600;
constexpr long kRootDays = 3650;
constexpr long kServerDays = 825;
constexpr long kValidFromSeconds = -3600; // an hour back: clocks a little behind still accept
constexpr std::size_t kMaxPemBytes = 64 * 1024;

// Asks for one byte more than the limit: 65537 bytes read means too long. A missing, empty or too
// long file gives "".
std::string ReadSmallFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text(kMaxPemBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text.size() > kMaxPemBytes ? std::string() : text;
}

} // namespace

CRootCertificate::CRootCertificate() = default;
CRootCertificate::~CRootCertificate() = default;

bool CRootCertificate::LoadOrCreate(const std::string& dir, std::string& error) {
    const std::string keyPath = dir + "/root_private.pem";
    const std::string certPath = CertificatePath(dir);
    CCertificateAuthority authority;
    struct stat st {};
    if (::stat(keyPath.c_str(), &st) == 0) {
        m_strRootPem = ReadSmallFile(certPath);
        if (!authority.Load(m_strRootPem, ReadSmallFile(keyPath))) {
            error = "cannot read the root certificate " + certPath + " and its key " + keyPath;
            return false;
        }
    } else {
        authority.Create("tarvo-refserver root", kValidFromSeconds, kRootDays * kDaySeconds);
        m_strRootPem = authority.RootPem();
        const std::string keyPem = authority.RootKeyPem();
        if (m_strRootPem.empty() || keyPem.empty() ||
            !olm::CFileUtil::WriteFileAtomic(keyPath, keyPem, 0600) ||
            !olm::CFileUtil::WriteFileAtomic(certPath, m_strRootPem, 0644)) {
            error = "cannot make the root certificate in " + dir;
            return false;
        }
    }
    const CCertificateAuthority::stIssued server =
        authority.IssueServer("localhost", kValidFromSeconds, kServerDays * kDaySeconds);
    m_context.reset(SSL_CTX_new(TLS_server_method()));
    if (!server.certificate || !m_context ||
        SSL_CTX_set_min_proto_version(m_context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(m_context.get(), server.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_context.get(), server.key.get()) != 1 ||
        SSL_CTX_add1_chain_cert(m_context.get(), authority.Root()) != 1) {
        error = "cannot make the server certificate";
        m_context.reset();
        return false;
    }
    return true;
}
