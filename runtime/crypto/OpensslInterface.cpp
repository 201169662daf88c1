#include "olm/OpensslInterface.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <string>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto/AesEcbContexts.h"
#include "olm/FileUtil.h"
#include "olm/MutexUtil.h"
#include "olm/OpensslHandles.h"
#include "olm/PlainMutexUtil.h"

namespace olm {

namespace {

constexpr std::size_t kAesKeyBytes = CAesEcbContexts::kKeyBytes;
constexpr std::size_t kAesBlockBytes = 16;
constexpr int kMinServerKeyBits = 2048;
constexpr std::size_t kMaxServerKeyFileBytes = 1024 * 1024;
// OAEP with SHA-256 spends two digests and two bytes of the modulus.
constexpr std::size_t kOaepOverheadBytes = 2 * 32 + 2;

void AppendBytes(Bytes& out, const unsigned char* bytes, std::size_t n) {
    out.insert(out.end(), bytes, bytes + n);
}

void AppendBytes(std::string& out, const unsigned char* bytes, std::size_t n) {
    out.append(reinterpret_cast<const char*>(bytes), n);
}

// AES-256-ECB with PKCS#7 padding over raw bytes: the one implementation of the
// cipher (the module's envelope cipher calls it too). `out` is filled only on
// success and cleared on failure.
template <typename Out>
bool AesEcbTransform(bool encrypt, const unsigned char* data, std::size_t length,
                     const unsigned char* key, std::size_t keyLength, Out& out) {
    // Written into `out` itself, so a caller that keeps its buffer between calls
    // allocates nothing; into a temporary when the input lies inside that buffer.
    const auto* held = reinterpret_cast<const unsigned char*>(out.data());
    const std::less<const unsigned char*> before;
    const bool aliased = !before(data, held) && before(data, held + out.capacity());
    Out temporary;
    Out& result = aliased ? temporary : out;
    result.clear();
    // Empty input is refused both ways: nothing on the wire encrypts nothing, and
    // a caller that passes it has lost its data.
    bool ok = keyLength >= kAesKeyBytes && length != 0 && (encrypt || length % kAesBlockBytes == 0);
    if (ok) {
        result.reserve(length + kAesBlockBytes);
        auto append = [](void* target, const unsigned char* bytes, std::size_t n) {
            AppendBytes(*static_cast<Out*>(target), bytes, n);
        };
        ok = CAesEcbContexts::Run(encrypt, key, data, length, append, &result);
    }
    if (aliased && ok) {
        out.swap(temporary);
    } else if (!ok) {
        out.clear();
    }
    return ok;
}

const unsigned char* BytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The cipher interface of this process: the AES family and the two RSA
// operations under the server public key.
class COpensslInterface : public IOpensslInterface {
  public:
    // IOpensslInterface
    bool OpenFromServer(const Bytes& in, Bytes& out) override;
    bool SealForServer(const Bytes& in, Bytes& out) override;
    bool AesEncrypt(const Bytes& data, const Bytes& key, Bytes& out) override;
    bool AesEncryptString(const std::string& data, const std::string& key, Bytes& out) override;
    bool AesEncryptBytes(const unsigned char* data, std::size_t length, const std::string& key,
                         Bytes& out) override;
    bool AesDecrypt(const Bytes& data, const Bytes& key, Bytes& out) override;
    bool AesDecryptString(const Bytes& data, const std::string& key, std::string& out) override;
    bool LoadServerPublicKey(const std::string& pemPath) override;

  private:
    // A new reference to the loaded key (null when none), so every call works
    // on its own context while another thread may load a new key.
    EvpPkeyPtr ServerKey() const;

    mutable CMutexUtil m_keyMutex;
    EvpPkeyPtr m_serverKey GUARDED_BY(m_keyMutex);
};

// Takes the reference under the lock, so a concurrent LoadServerPublicKey() cannot release the key
// between the null check and the count increase. The returned handle gives back only that
// reference.
EvpPkeyPtr COpensslInterface::ServerKey() const {
    CMutexLockUtil lock(&m_keyMutex);
    if (!m_serverKey || EVP_PKEY_up_ref(m_serverKey.get()) <= 0) {
        return nullptr;
    }
    return EvpPkeyPtr(m_serverKey.get());
}

bool COpensslInterface::LoadServerPublicKey(const std::string& pemPath) {
    try {
        // Read through the file helpers: only a regular file is taken, and a FIFO
        // at the path cannot stall the caller.
        std::string pem;
        if (!CFileUtil::ReadFullFile(pemPath, pem, kMaxServerKeyFileBytes)) {
            return false;
        }
        BioPtr memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!memory) {
            return false;
        }
        EvpPkeyPtr key(PEM_read_bio_PUBKEY(memory.get(), nullptr, nullptr, nullptr));
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
            EVP_PKEY_get_bits(key.get()) < kMinServerKeyBits) {
            return false;
        }
        CMutexLockUtil lock(&m_keyMutex);
        m_serverKey = std::move(key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool COpensslInterface::SealForServer(const Bytes& in, Bytes& out) {
    // `in` and `out` must be different objects: this clear would otherwise empty the input before
    // it is read.
    out.clear();
    try {
        EvpPkeyPtr key = ServerKey();
        if (!key) {
            return false;
        }
        const auto modulusBytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        // With a 2048-bit key the modulus is 256 bytes, so at most 256 - 66 = 190 bytes of input
        // fit. Adding on the left avoids an unsigned subtraction that could wrap.
        if (in.size() + kOaepOverheadBytes > modulusBytes) {
            return false;
        }
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
            return false;
        }
        std::size_t length = 0;
        // A null output buffer only asks for the size needed. The second call takes `length` as
        // the buffer's capacity and sets it to the bytes written.
        if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in.data(), in.size()) <= 0) {
            return false;
        }
        Bytes sealed(length);
        if (EVP_PKEY_encrypt(ctx.get(), sealed.data(), &length, in.data(), in.size()) <= 0) {
            return false;
        }
        sealed.resize(length);
        out.swap(sealed);
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool COpensslInterface::OpenFromServer(const Bytes& in, Bytes& out) {
    out.clear();
    try {
        EvpPkeyPtr key = ServerKey();
        if (!key) {
            return false;
        }
        // The server's private-key operation always yields exactly one modulus.
        if (in.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) {
            return false;
        }
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        // Recovery applies the public key to data made with the private key, then strips the
        // PKCS#1 v1.5 padding to get the payload back.
        if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
            return false;
        }
        std::size_t length = 0;
        if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, in.data(), in.size()) <= 0) {
            return false;
        }
        Bytes opened(length);
        if (EVP_PKEY_verify_recover(ctx.get(), opened.data(), &length, in.data(), in.size()) <= 0) {
            return false;
        }
        // `length` now holds the unpadded payload size, at most 245 bytes for a 256-byte modulus.
        opened.resize(length);
        out.swap(opened);
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool COpensslInterface::AesEncrypt(const Bytes& data, const Bytes& key, Bytes& out) {
    try {
        return AesEcbTransform(true, data.data(), data.size(), key.data(), key.size(), out);
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool COpensslInterface::AesEncryptString(const std::string& data, const std::string& key,
                                         Bytes& out) {
    try {
        return AesEcbTransform(true, BytesOf(data), data.size(), BytesOf(key), key.size(), out);
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool COpensslInterface::AesEncryptBytes(const unsigned char* data, std::size_t length,
                                        const std::string& key, Bytes& out) {
    try {
        return AesEcbTransform(true, data, length, BytesOf(key), key.size(), out);
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool COpensslInterface::AesDecrypt(const Bytes& data, const Bytes& key, Bytes& out) {
    try {
        return AesEcbTransform(false, data.data(), data.size(), key.data(), key.size(), out);
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

bool COpensslInterface::AesDecryptString(const Bytes& data, const std::string& key,
                                         std::string& out) {
    try {
        return AesEcbTransform(false, data.data(), data.size(), BytesOf(key), key.size(), out);
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

// Leaked on purpose, like the singleton registry: teardown may run from static
// destructors of other shared objects.
CPlainMutexUtil& InstanceMutex() {
    static auto* mutex = new CPlainMutexUtil;
    return *mutex;
}

// Published once made, so that a lookup is one load instead of a lock; made and
// removed under the mutex. Removal happens at unload, when no caller holds it.
std::atomic<IOpensslInterface*> s_instance{nullptr};

} // namespace

IOpensslInterface* GetOpensslInterface() {
    if (IOpensslInterface* instance = s_instance.load(std::memory_order_acquire)) {
        return instance;
    }
    CPlainMutexLockUtil lock(&InstanceMutex());
    IOpensslInterface* instance = s_instance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        instance = new (std::nothrow) COpensslInterface;
        s_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

void RemoveOpensslInterface() {
    IOpensslInterface* instance = nullptr;
    {
        CPlainMutexLockUtil lock(&InstanceMutex());
        instance = s_instance.exchange(nullptr, std::memory_order_acq_rel);
    }
    delete instance;
    CAesEcbContexts::ReleaseAll();
}

} // namespace olm
