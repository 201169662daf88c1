#include "crypto/AesEcbContexts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "olm/OpensslHandles.h"
#include "olm/PlainMutexUtil.h"

namespace olm {

namespace {

// A thread uses the protocol key and the default key both ways; a few more slots
// cover the identity keys without letting the set grow.
constexpr std::size_t kSlots = 6;
constexpr std::size_t kBlockBytes = 16;

struct Slot {
    std::array<unsigned char, CAesEcbContexts::kKeyBytes> key{};
    bool encrypt = false;
    EvpCipherCtxPtr ctx;
};

class ThreadContexts;

// Every live thread's contexts and the fetched cipher. Leaked on purpose: threads
// may end during static destruction.
struct Registry {
    CPlainMutexUtil mutex;
    std::vector<ThreadContexts*> threads GUARDED_BY(mutex);
    EvpCipherPtr cipher GUARDED_BY(mutex);
};

Registry& TheRegistry() {
    static auto* registry = new Registry;
    return *registry;
}

// One thread's contexts. Its own lock is uncontended except while ReleaseAll
// empties it from another thread.
class ThreadContexts {
  public:
    ThreadContexts() {
        Registry& registry = TheRegistry();
        CPlainMutexLockUtil lock(&registry.mutex);
        registry.threads.push_back(this);
    }

    ~ThreadContexts() {
        Registry& registry = TheRegistry();
        CPlainMutexLockUtil lock(&registry.mutex);
        for (auto it = registry.threads.begin(); it != registry.threads.end(); ++it) {
            if (*it == this) {
                registry.threads.erase(it);
                break;
            }
        }
        Clear();
    }

    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;

    // The registry's lock is taken before a thread's, never inside it: a new key
    // gets its cipher reference with no thread lock held.
    bool Run(bool encrypt, const unsigned char* key, const unsigned char* in, std::size_t length,
             CAesEcbContexts::Sink sink, void* target) {
        {
            CPlainMutexLockUtil lock(&m_mutex);
            if (Slot* slot = Find(encrypt, key)) {
                return RunOn(*slot, in, length, sink, target);
            }
        }
        EvpCipherPtr cipher = SharedCipher();
        if (!cipher) {
            return false;
        }
        CPlainMutexLockUtil lock(&m_mutex);
        Slot* slot = Insert(cipher.get(), encrypt, key);
        return slot != nullptr && RunOn(*slot, in, length, sink, target);
    }

    void Clear() {
        CPlainMutexLockUtil lock(&m_mutex);
        for (Slot& slot : m_slots) {
            slot.ctx.reset();
            OPENSSL_cleanse(slot.key.data(), slot.key.size());
        }
    }

  private:
    static EvpCipherPtr SharedCipher() {
        Registry& registry = TheRegistry();
        CPlainMutexLockUtil lock(&registry.mutex);
        if (!registry.cipher) {
            registry.cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
        }
        if (!registry.cipher || EVP_CIPHER_up_ref(registry.cipher.get()) <= 0) {
            return nullptr;
        }
        return EvpCipherPtr(registry.cipher.get());
    }

    static constexpr std::size_t kPieceBytes = 16 * 1024;

    // A failed run leaves its context in no known state: the slot is emptied.
    static bool RunOn(Slot& slot, const unsigned char* in, std::size_t length,
                      CAesEcbContexts::Sink sink, void* target) {
        const bool ok = slot.encrypt ? Encrypt(slot.ctx.get(), in, length, sink, target)
                                     : Decrypt(slot.ctx.get(), in, length, sink, target);
        if (!ok) {
            slot.ctx.reset();
        }
        return ok;
    }

    // Encryption contexts run without OpenSSL's padding: the last piece is padded
    // here and sealed with the blocks before it in one call. A whole-block run
    // leaves nothing buffered in the context, so it needs no reset between
    // messages; both save the lone final block and the reset, a good part of the
    // cost of a short message. The output goes through a block on the stack,
    // small enough to stay in the cache, to the sink.
    static bool Encrypt(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t length,
                        CAesEcbContexts::Sink sink, void* target) {
        unsigned char block[kPieceBytes + kBlockBytes];
        std::size_t done = 0;
        for (; length - done > kPieceBytes; done += kPieceBytes) {
            if (!Update(ctx, in + done, kPieceBytes, block, sink, target)) {
                return false;
            }
        }
        const std::size_t rest = length - done;
        const std::size_t padding = kBlockBytes - rest % kBlockBytes; // PKCS#7: 1 to 16
        std::memcpy(block, in + done, rest);
        std::memset(block + rest, static_cast<int>(padding), padding);
        return Update(ctx, block, rest + padding, block, sink, target);
    }

    static bool Decrypt(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t length,
                        CAesEcbContexts::Sink sink, void* target) {
        unsigned char block[kPieceBytes + kBlockBytes];
        // A kept context is reset for the new message; its key schedule stays.
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nullptr, -1, nullptr) <= 0) {
            return false;
        }
        for (std::size_t done = 0; done < length; done += kPieceBytes) {
            if (!Update(ctx, in + done, std::min(kPieceBytes, length - done), block, sink,
                        target)) {
                return false;
            }
        }
        int finalBytes = 0;
        if (EVP_CipherFinal_ex(ctx, block, &finalBytes) <= 0) {
            return false;
        }
        sink(target, block, static_cast<std::size_t>(finalBytes));
        return true;
    }

    // `out` may be `in` itself.
    static bool Update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t length,
                       unsigned char* out, CAesEcbContexts::Sink sink, void* target) {
        int produced = 0;
        if (EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(length)) != 1) {
            return false;
        }
        sink(target, out, static_cast<std::size_t>(produced));
        return true;
    }

    Slot* Find(bool encrypt, const unsigned char* key) REQUIRES(m_mutex) {
        for (Slot& slot : m_slots) {
            if (slot.ctx && slot.encrypt == encrypt &&
                std::memcmp(slot.key.data(), key, slot.key.size()) == 0) {
                return &slot;
            }
        }
        return nullptr;
    }

    // A new key takes an empty slot, else the slots in turn.
    Slot* Insert(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key)
        REQUIRES(m_mutex) {
        Slot* target = nullptr;
        for (Slot& slot : m_slots) {
            if (!slot.ctx) {
                target = &slot;
                break;
            }
        }
        if (target == nullptr) {
            target = &m_slots[m_nextVictim];
            m_nextVictim = (m_nextVictim + 1) % kSlots;
        }
        target->ctx.reset();
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        // The context takes its own reference to the cipher.
        if (!ctx ||
            EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) <= 0 ||
            (encrypt && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0)) {
            return nullptr;
        }
        std::memcpy(target->key.data(), key, target->key.size());
        target->encrypt = encrypt;
        target->ctx = std::move(ctx);
        return target;
    }

    CPlainMutexUtil m_mutex;
    std::array<Slot, kSlots> m_slots GUARDED_BY(m_mutex);
    std::size_t m_nextVictim GUARDED_BY(m_mutex) = 0;
};

} // namespace

bool CAesEcbContexts::Run(bool encrypt, const unsigned char* key, const unsigned char* in,
                          std::size_t length, Sink sink, void* target) {
    thread_local ThreadContexts contexts;
    return contexts.Run(encrypt, key, in, length, sink, target);
}

void CAesEcbContexts::ReleaseAll() {
    Registry& registry = TheRegistry();
    CPlainMutexLockUtil lock(&registry.mutex);
    for (ThreadContexts* thread : registry.threads) {
        thread->Clear();
    }
    registry.cipher.reset();
}

} // namespace olm
