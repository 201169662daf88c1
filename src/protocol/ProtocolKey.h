#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "olm/MutexUtil.h"

// Holds the key of the payload cipher and the process-wide sequence and log-id
// counters. The protocol key is empty until the first login, then the client key
// sent with the login, then (classic mode) the session key derived from the
// server's answer. Thread-safe.
class CProtocolKey {
  public:
    static CProtocolKey* GetInstance();

    // The random source of every key: fills `count` bytes; false when the source
    // fails, and then no key may be made of them (there is no weaker fallback).
    using RandomSource = bool (*)(unsigned char* out, std::size_t count);

    // A key of `size` random bytes from the random source; false (out cleared)
    // when the source fails. Every key this process makes follows this rule.
    static bool MakeRandomKey(std::size_t size, std::vector<unsigned char>& out);

    // Makes a fresh 32-byte client key (4 bytes of wall-clock seconds, least
    // significant first, then 28 random bytes), installs it as client key and
    // protocol key, and returns it sealed for the server as Base64. "" (logged)
    // when the random source fails, and then the keys stay as they were, or when
    // the seal fails (the key is installed all the same). No login leaves without
    // a sealed key.
    std::string CreateProtocolKey();

    // Derives the session key from the server's Base64 answer and installs it.
    // False leaves the protocol key as it was.
    bool SetProtocolKey(const std::string& sk);

    std::string GetProtocolKey();
    // Keeps `copy` equal to the protocol key without a lock while the key stays
    // the same: copied (into its own storage) only when the key changed since
    // `version`, which the call keeps for the next one (start it at 0).
    void CopyProtocolKey(std::string& copy, uint64_t& version);

    // Next sequence number (1 first); wraps after 4294967295 and reads negative from
    // 2147483648 on.
    int32_t GetProtocolSeq();
    // Next log id (1 first), for other agent modules.
    uint64_t GetProtocolLogId();

    void SetWaitForLoginKeyState(bool wait);
    bool IsWaitForLoginKey();

    // Back to the state at process start (tests share the one instance).
    void ResetForTest();
    // Installs a known protocol key (fuzz targets and benchmarks need one that does
    // not change between runs).
    void SetProtocolKeyForTest(const std::string& key);
    // The last sequence number handed out, so the next one is value + 1.
    void SetProtocolSeqForTest(uint32_t value);
    // Replaces the random source (null: the runtime's again).
    static void SetRandomSourceForTest(RandomSource source);

    CProtocolKey(const CProtocolKey&) = delete;
    CProtocolKey& operator=(const CProtocolKey&) = delete;

  private:
    CProtocolKey() = default;
    ~CProtocolKey() = default;

    static bool MakeClientKey(std::vector<unsigned char>& key);

    olm::CMutexUtil m_keyLock;
    std::vector<unsigned char> m_vecClientKey GUARDED_BY(m_keyLock);
    std::string m_strProtocolKey GUARDED_BY(m_keyLock);
    // Raised, under m_keyLock, with every change of m_strProtocolKey.
    std::atomic<uint64_t> m_keyVersion{1};

    olm::CMutexUtil m_waitLock;
    bool m_bWaitForLoginKey GUARDED_BY(m_waitLock) = false;

    std::atomic<uint32_t> m_nSeq{0};
    std::atomic<uint64_t> m_nLogId{0};
};
