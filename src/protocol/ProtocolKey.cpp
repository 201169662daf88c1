#include "protocol/ProtocolKey.h"

#include "olm/AlgorithmUtil.h"
#include "olm/Clock.h"
#include "olm/OpensslInterface.h"
#include "olm/ThreadUtil.h"
#include "protocol/SessionKey.h"

namespace {

constexpr std::size_t kClientKeySize = 32;
constexpr std::size_t kTimeBytes = 4;

} // namespace

CProtocolKey* CProtocolKey::GetInstance() {
    static CProtocolKey instance;
    return &instance;
}

std::vector<unsigned char> CProtocolKey::MakeClientKey() {
    std::vector<unsigned char> key(kClientKeySize);
    const auto seconds = static_cast<uint32_t>(olm::Clock().WallMs() / 1000);
    for (std::size_t i = 0; i < kTimeBytes; ++i) {
        key[i] = static_cast<unsigned char>(seconds >> (8 * i));
    }
    unsigned char* random = key.data() + kTimeBytes;
    const std::size_t randomCount = kClientKeySize - kTimeBytes;
    if (!olm::CThreadUtil::GetRandomBytes(random, randomCount)) {
        for (std::size_t i = 0; i < randomCount; ++i) {
            random[i] = static_cast<unsigned char>(olm::CThreadUtil::GetRandom() & 0xFF);
        }
    }
    return key;
}

std::string CProtocolKey::CreateProtocolKey() {
    olm::CMutexLockUtil lock(&m_keyLock);
    m_vecClientKey = MakeClientKey();
    m_strProtocolKey.assign(m_vecClientKey.begin(), m_vecClientKey.end());

    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    olm::Bytes sealed;
    if (cipher == nullptr || !cipher->SealForServer(m_vecClientKey, sealed)) {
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
    return true;
}

std::string CProtocolKey::GetProtocolKey() {
    olm::CMutexLockUtil lock(&m_keyLock);
    return m_strProtocolKey;
}

int32_t CProtocolKey::GetProtocolSeq() {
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
    }
    SetWaitForLoginKeyState(false);
    m_nSeq.store(0);
    m_nLogId.store(0);
}

void CProtocolKey::SetProtocolKeyForTest(const std::string& key) {
    olm::CMutexLockUtil lock(&m_keyLock);
    m_vecClientKey.assign(key.begin(), key.end());
    m_strProtocolKey = key;
}

void CProtocolKey::SetProtocolSeqForTest(uint32_t value) {
    m_nSeq.store(value);
}
