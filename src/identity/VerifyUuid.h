#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/OnlineClientConf.h"
#include "identity/UuidRequest.h"
#include "olm/ThreadAnnotations.h"
#include "rapidjson/fwd.h"

// The identity object: host identity facts, the identity files, the uuid request
// with region domains, domain configuration and certificate synchronisation.
// Everything static keeps no state of its own and may run on any thread; runs
// of DoRequestUuid are serialised by UuidRequestMutex(), which also guards the
// region state one run leaves for the next. Free helpers are declared in the
// header of the file implementing them (IdentityFiles.h, RegionDomains.h,
// CertSync.h, UuidRequest.h); those of the host identity facts follow the class.
class CVerifyUuid : public IOnlineClientConfNotify {
  public:
    ~CVerifyUuid() override;
    // Registers for online configuration changes; false without that service.
    bool Init();
    void Uninit();
    // Certificate switch and cache mode of the online configuration applied.
    void OnUpdate() override;

    // The uuid request. True after a well-formed answer; `reconnect` then tells
    // whether the session must be re-established on the new server domains.
    static bool DoRequestUuid(bool& reconnect) EXCLUDES(UuidRequestMutex());
    static bool PostRequestUuid(const std::vector<std::string>& domains,
                                std::vector<std::string>& regionUpdateDomains,
                                std::vector<std::string>& regionServerDomains,
                                const std::string& customUuid);
    // The request document, or "".
    static std::string GetUuidJsonBuffer(const std::string& biosUuid, const std::string& customUuid,
                                         const std::vector<std::string>& candidateDomains);
    // A fresh 32-byte message key from the random source and its sealed Base64 form.
    static bool CreateMessageKey(std::string& key, std::string& sealedKey);
    // The POST body, or "".
    static std::string EncryptMessage(const std::string& key, const std::string& sealedKey,
                                      const std::string& document);

    // Region domains. True: a non-empty root domain was read now.
    static bool RequestOrvRootDomainFromMetaServer(std::string& rootDomain, bool fastMode)
        REQUIRES(UuidRequestMutex());
    // Puts regional variants of the non-CDN domains in front of the list.
    static bool GenerateRegionalCfgDomain(std::vector<std::string>& domains,
                                          std::string rootDomain);
    static void ReplaceDomainVec(std::vector<std::string>& domains, std::string from,
                                 std::string to);
    // True when `key` is a string member of `result`; a usable value replaces `out`.
    static bool TryToGetRegionDomain(const rapidjson::Value& result, const char* key,
                                     std::vector<std::string>& out);
    static bool IsVecDomainSame(std::vector<std::string>& a, std::vector<std::string>& b);
    // The "update_srv_domain" line brought up to date; the updater restarted
    // (in the background) when it changed. False when the line could not be
    // brought up to date.
    static bool WriteGlobalRegionDomain(std::vector<std::string>& httpDomains);
    // Hands the lists to the global domain configuration and decides whether the
    // session must reconnect.
    static void ApplyDomains(std::vector<std::string>& httpDomains,
                             std::vector<std::string>& tcpDomains,
                             const std::vector<std::string>& regionUpdateDomains,
                             const std::vector<std::string>& regionServerDomains, bool changed,
                             const std::string& rootDomain, bool& reconnect)
        REQUIRES(UuidRequestMutex());

    // Certificate synchronisation.
    static void DownloadSSLCertFile();
    static void SyncSSLCertFile(std::vector<std::string>& targets);

    // The last region root domain taken from a metadata answer.
    static std::string m_metaDomain GUARDED_BY(UuidRequestMutex());
    // A fresh process's region state (tests).
    static void ResetRegionStateForTest() EXCLUDES(UuidRequestMutex());

    // Identity files. The uuid kept in "ui_ud", or "".
    static std::string ReadUuidFile();
    // Brings both identity files in line with a uuid the server assigned: "ud"
    // holds it while it differs from the BIOS uuid, "ui_ud" always holds it.
    // Failures are only logged; without a global configuration directory nothing
    // is written.
    static void StoreUuidFiles(const std::string& received, const std::string& biosUuid,
                               const std::string& customUuid);

    // Host identity facts. Path of the trusted dmidecode tool, or "".
    static std::string GetAndCheckDmidecode();
    // The machine runs on the maker's cloud compute service.
    static bool IsZvm();
    // The uuid to report; true when it is not empty.
    static bool GetBiosUuid(std::string& uuid);
    // Whether the caller should try the cached domain first.
    static bool IsRequestWithCache(const std::string& uuid, const std::string& cacheDomain,
                                   const std::vector<std::string>& domainList, bool zvmCheck);
};

// Host identity facts (VerifyUuid.cpp).

// Lower-cases `text` in place; true when it contains the maker's name.
bool IsContainOrvSign(std::string& text);
// Token-based read of the maker's metadata service; true: `body` holds the answer.
bool RequestV2MetaServerData(const std::string& url, int timeout, std::string& body);
// Whether a token-less metadata read may follow a failed token-based one.
bool IsRetryMetaServerByV1();

// The time rule both decisions share (wall-clock seconds): the last failure is
// recent (at most 46799 s old) while the last success is not (more than 259200 s
// old, or never). A time of 0 or less, or later than now, counts as never.
bool IsRecentFailureWithoutRecentSuccess(int64_t now, int64_t failTime, int64_t successTime);

// "http://" + the metadata service address + path; "" while no address is set.
std::string MetaServerUrl(const std::string& path);
