#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloudmeta/CloudMetaData.h"
#include "cloudmeta/MachineInfo.h"
#include "olm/MutexUtil.h"

// Cloud vendor detection (installed type, DMI facts, descriptors published by
// the management server) and the instance id from that vendor's metadata
// service. One instance serves the process (Instance()); CheckAndGetInstanceId
// must not run on two threads at once, the uuid request serialises its callers.
// The descriptor list has its own lock.
class CCloudMetaServer {
  public:
    CCloudMetaServer() = default;
    CCloudMetaServer(const CCloudMetaServer&) = delete;
    CCloudMetaServer& operator=(const CCloudMetaServer&) = delete;

    // The process-wide instance, made on first use and kept until unload.
    static CCloudMetaServer& Instance();

    // The instance id for this machine, or "". Leaves the cloud type in
    // info.cloud_type. `domains` are the servers asked for the descriptors.
    std::string CheckAndGetInstanceId(MachineInfo& info, const std::vector<std::string>& domains);

    // Downloads the descriptor text and replaces the list; true when at least
    // one descriptor is held afterwards.
    bool PrepareMetaData(const std::vector<std::string>& domains);
    // The parsing half of PrepareMetaData, on a given (decrypted) text.
    bool PrepareMetaDataFromText(const std::string& text);

    // Adds the "vendor" descriptors whose key is not present yet.
    void AddCloudMetaTypesForVendor(std::map<std::string, std::string>& table);
    // Cloud type of the first "file" descriptor whose path exists, or "".
    std::string FindCloudMetaTypeForFile();
    // The first descriptor of that cloud type (exact match).
    bool GetMetaDataForCloudType(const std::string& cloudType, CloudMetaData& out);
    // The detected cloud type, or "". May set the instance id (OpenStack probe).
    std::string GetCloudType(const MachineInfo& info);
    // Asks that cloud's metadata service; the id or "".
    std::string RequestInstanceId(const std::string& cloudType);

    std::size_t MetaDataCountForTest();

  private:
    // Steps after the download.
    bool ParseMetaDataLocked(const std::string& text) REQUIRES(m_mutex);

    olm::CMutexUtil m_mutex;
    std::vector<CloudMetaData> m_metaDataList GUARDED_BY(m_mutex);
    // Monotonic milliseconds of the last network lookup; -1: none yet. The
    // quiet period after a failed lookup runs on the monotonic clock, so a wall
    // clock set back does not stretch it.
    int64_t m_lastRequestTime = -1;
    std::string m_cloudType;
    std::string m_instanceId;
};

// The descriptor text: downloaded from the first domain that answers and
// decrypted; the last good text when none gives a new one; "" when none ever did.
std::string requestCloudMeta(const std::vector<std::string>& domains);
// Forgets the last good descriptor text (tests start from a clean process state).
void ResetCloudMetaCacheForTest();

// Whether the instance id of the history cache may stand in for a lookup.
bool IsUseInstanceIdCache();
// One GET with one header line; the body or "".
std::string RequestInstanceIdWithHeader(const std::string& url, const std::string& headerLine);
// The AWS instance id GET, with the token header when `token` is not empty.
std::string DoRequestInstanceIdForAws(const std::string& token);
// Token-less GET first; then the session token flow.
std::string RequestInstanceIdForAws();
// The request a descriptor describes; the id or "".
std::string RequestInstanceIdByCloudMetaServer(const CloudMetaData& descriptor);
