/*
 * Keeps the server's RSA key pair on disk and in m_key, and runs the server's two private-key
 * operations with it. LoadOrCreate must succeed before OpenSealed or SealForModule has a key to
 * use.
 */
#include "ServerKey.h"

#include <sys/stat.h>

#include "olm/FileUtil.h"

bool CServerKey::LoadOrCreate(const std::string& dir, std::string& error) {
    const std::string privatePath = dir + "/server_private.pem";
    const std::string publicPath = dir + "/server_public.pem";
    struct stat st {};
    if (::stat(privatePath.c_str(), &st) == 0) {
        // An existing file that does not load is an error and is never replaced by a new pair.
        if (!m_key.LoadPrivateKeyPem(privatePath)) {
            error = "cannot read the RSA private key " + privatePath;
            return false;
        }
    } else {
        const std::string pem = m_key.Generate(kBits) ? m_key.PrivateKeyPem() : std::string();
        if (pem.empty() || !olm::CFileUtil::WriteFileAtomic(privatePath, pem, 0600)) {
            error = "cannot make the RSA key pair in " + dir;
            return false;
        }
    }
    // Derived from the key in use, so the public file matches it after every start.
    const std::string publicPem = m_key.PublicKeyPem();
    if (publicPem.empty() || !olm::CFileUtil::WriteFileAtomic(publicPath, publicPem, 0644)) {
        error = "cannot write " + publicPath;
        return false;
    }
    return true;
}

bool CServerKey::OpenSealed(const Bytes& in, Bytes& out) const {
    return !in.empty() && m_key.OpenSealed(in, out);
}

bool CServerKey::SealForModule(const Bytes& in, Bytes& out) const {
    return !in.empty() && m_key.SealForModule(in, out);
}
