#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The identity object: host identity facts, the identity files and (later) the
// uuid request with domain application. The uuid request itself is not built
// yet: DoRequestUuid answers "no uuid", so callers take their "no uuid" paths.
// Everything static keeps no state of its own and may run on any thread.
class CVerifyUuid {
  public:
    bool Init();
    void Uninit();
    // Asks the server for the machine uuid; false: none was obtained.
    bool DoRequestUuid();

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

// The global configuration directory, created when missing; "" when it cannot be.
std::string GetAndMakeGlobalcfgDir();
// The custom uuid kept in "ud", or "".
std::string ReadUuidFromUdFile();
// Decodes the content of a "ui_ud" file; true with `uuid` set when it holds
// exactly "uuid##length" with a non-empty uuid.
bool DecryptUuid(const std::string& content, std::string& uuid);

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
