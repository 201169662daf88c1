#include "protocol/ProtocolKey.h"

#include "olm/AlgorithmUtil.h"
#include "olm/Clock.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "olm/ThreadUtil.h"
#include "protocol/SessionKey.h"

namespace {

constexpr std::size_t kClientKeySize = 32;
constexpr std::size_t kTimeBytes = 4;
const char* const kLogSource = "Protocol";

bool RuntimeRandom(unsigned char* out, std::size_t count) {
    return olm::CThreadUtil::GetRandomBytes(out, count);
}

std::atomic<CProtocolKey::RandomSource> s_randomSource{&RuntimeRandom};

} // namespace

bool CProtocolKey::MakeRandomKey(std::size_t size, std::vector<unsigned char>& out) {
    out.assign(size, 0);
    // Size 0 succeeds with an empty key without asking the source. On failure the buffer is
    // cleared, so neither zeros nor partly filled bytes can pass for a key.
    if (size != 0 && !s_randomSource.load()(out.data(), size)) {
        out.clear();
        return false;
    }
    return true;
}

void CProtocolKey::SetRandomSourceForTest(RandomSource source) {
    s_randomSource.store(source != nullptr ? source : &RuntimeRandom);
}

CProtocolKey* CProtocolKey::GetInstance() {
    static CProtocolKey instance;
    return &instance;
}

bool CProtocolKey::MakeClientKey(std::vector<unsigned char>& key) {
    std::vector<unsigned char> random;
    // Drawn before `key` is touched, so a failure leaves the caller's vector unchanged.
    if (!MakeRandomKey(kClientKeySize - kTimeBytes, random)) {
        return false;
    }
    key.assign(kTimeBytes, 0);
    const auto seconds = static_cast<uint32_t>(olm::Clock().WallMs() / 1000);
    for (std::size_t i = 0; i < kTimeBytes; ++i) {
        // Seconds of 0x01020304 are stored as the bytes 04 03 02 01.
        key[i] = static_cast<unsigned char>(seconds >> (8 * i));
    }
    key.insert(key.end(), random.begin(), random.end());
    return true;
}

std::string CProtocolKey::CreateProtocolKey() {
    std::vector<unsigned char> clientKey;
    if (!MakeClientKey(clientKey)) {
        OLM_LOG(2, kLogSource, "no client key: the random source failed");
        return "";
    }
    olm::CMutexLockUtil lock(&m_keyLock);
    m_vecClientKey.swap(clientKey);
    m_strProtocolKey.assign(m_vecClientKey.begin(), m_vecClientKey.end());
    m_keyVersion.fetch_add(1, std::memory_order_release);

    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    olm::Bytes sealed;
    if (cipher == nullptr || !cipher->SealForServer(m_vecClientKey, sealed)) {
        OLM_LOG(2, kLogSource, "the client key cannot be sealed for the server");
        return "";
    }
    return olm::CAlgorithmUtil::toBase64(sealed);
}

bool CProtocolKey::SetProtocolKey(const std::string& sk) {
    olm::CMutexLockUtil lock(&m_keyLock);
    if (sk.empty()) {
        return false;
    }
    const std::string sealed = olm::CAlgorithmUtil::fromBase64(sk);
    if (sealed.empty()) {
        return false;
    }
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    olm::Bytes opened;
    if (cipher == nullptr ||
        !cipher->OpenFromServer(olm::Bytes(sealed.begin(), sealed.end()), opened)) {
        return false;
    }
    const std::size_t n = m_vecClientKey.size();
    if (opened.empty() || opened.size() != n) {
        return false;
    }
    std::string sessionKey =
        CSessionKey::Derive(std::string(m_vecClientKey.begin(), m_vecClientKey.end()),
                            std::string(opened.begin(), opened.end()));
    if (sessionKey.empty()) {
        return false;
    }
    m_strProtocolKey.swap(sessionKey);
    m_keyVersion.fetch_add(1, std::memory_order_release);
    return true;
}

std::string CProtocolKey::GetProtocolKey() {
    olm::CMutexLockUtil lock(&m_keyLock);
    return m_strProtocolKey;
}

void CProtocolKey::CopyProtocolKey(std::string& copy, uint64_t& version) {
    if (m_keyVersion.load(std::memory_order_acquire) == version) {
        return;
    }
    olm::CMutexLockUtil lock(&m_keyLock);
    copy.assign(m_strProtocolKey);
    version = m_keyVersion.load(std::memory_order_relaxed);
}

int32_t CProtocolKey::GetProtocolSeq() {
    // fetch_add returns the old value, so adding 1 gives each caller its own number. After
    // 4294967295 the sum wraps to 0, which is handed out before 1.
    const uint32_t next = m_nSeq.fetch_add(1) + 1;
    return static_cast<int32_t>(next);
}

uint64_t CProtocolKey::GetProtocolLogId() {
    return m_nLogId.fetch_add(1) + 1;
}

void CProtocolKey::SetWaitForLoginKeyState(bool wait) {
    olm::CMutexLockUtil lock(&m_waitLock);
    m_bWaitForLoginKey = wait;
}

bool CProtocolKey::IsWaitForLoginKey() {
    olm::CMutexLockUtil lock(&m_waitLock);
    return m_bWaitForLoginKey;
}

void CProtocolKey::ResetForTest() {
    {
        olm::CMutexLockUtil lock(&m_keyLock);
        m_vecClientKey.clear();
        m_strProtocolKey.clear();
        m_keyVersion.fetch_add(1, std::memory_order_release);
    }
    SetWaitForLoginKeyState(false);
    m_nSeq.store(0);
    m_nLogId.store(0);
}

void CProtocolKey::SetProtocolKeyForTest(const std::string& key) {
    olm::CMutexLockUtil lock(&m_keyLock);
    m_vecClientKey.assign(key.begin(), key.end());
    m_strProtocolKey = key;
    m_keyVersion.fetch_add(1, std::memory_order_release);
}

void CProtocolKey::SetProtocolSeqForTest(uint32_t value) {
    m_nSeq.store(value);
}
