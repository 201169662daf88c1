#include "cloudmeta/CloudMetaServer.h"

// Values stay in the local encoding; only the narrow-character reader is used.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "cloudmeta/CloudMetaJson.h"
#include "cloudmeta/MetaValue.h"
#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/Uuid.h"
#include "olm/AlgorithmUtil.h"
#include "olm/Clock.h"
#include "olm/FileUtil.h"
#include "olm/GetTickClock.h"
#include "olm/HttpInstance.h"
#include "olm/HttpUtil.h"
#include "olm/LogMessage.h"
#include "olm/PlainMutexUtil.h"
#include "olm/Resolver.h"
#include "olm/StringUtil.h"
#include "olm/TarvoPathInfo.h"

namespace {

const char* const kLogSource = "CloudMetaServer";
// 86,399,000 ms, one second short of a day.
constexpr int64_t kQuietPeriodMs = 86399LL * 1000;
// Compared with a strict "greater than", so a clock reading of 1,800,000 ms, half an hour, is the
// first to qualify.
constexpr uint64_t kTrustCachedIdAfterMs = 1799999;
constexpr int kRequestTimeout = 5000;
constexpr std::size_t kInstallInfoLimit = 64 * 1024;
const char* const kDescriptorPath = "/download/conf/tarvoMetaInfo.cfg";

// The last good descriptor text, process-wide, behind a lock of its own (the
// downloads run outside it).
struct DescriptorTextCache {
    olm::CPlainMutexUtil mutex;
    std::string text GUARDED_BY(mutex);
};

DescriptorTextCache& TextCache() {
    static DescriptorTextCache cache;
    return cache;
}

CHistoryInfoCache* History() {
    return CSingleton<CHistoryInfoCache>::GetInstance();
}

bool IsFirstLogin() {
    CHistoryInfoCache* history = History();
    // Without a history object the login counts as the first, which keeps descriptor downloads and
    // the later detection steps switched off.
    return history == nullptr || history->IsFirstLogin();
}

// "http://" + the vendor's metadata host (a setting) + path.
std::string VendorUrl(const std::string& vendor, const std::string& path) {
    std::string host;
    if (CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance()) {
        host = config->GetMetaHost(vendor);
    } else {
        const stNetWorkSettings defaults;
        const auto found = defaults.meta_hosts.find(vendor);
        host = found != defaults.meta_hosts.end() ? found->second : std::string();
    }
    return host.empty() ? std::string() : "http://" + olm::UrlAuthority(host) + path;
}

std::string AwsTokenUrl() {
    return VendorUrl("aws", "/latest/api/token");
}

std::string AwsInstanceIdUrl() {
    return VendorUrl("aws", "/latest/meta-data/instance-id");
}

olm::CHttpUtil* Http() {
    return CSingleton<olm::CHttpUtil>::GetInstance();
}

bool HasLineBreak(const std::string& text) {
    // The explicit length of 3 keeps the zero byte in the search set; as a plain C string the set
    // would end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A descriptor's parts only ever form an HTTP request: an http or https URL and
// header lines that cannot start a line of their own.
bool IsSendableDescriptor(const CloudMetaData& d) {
    const bool web = olm::CStringUtil::stringStartWith(d.url, "http://", true) ||
                     olm::CStringUtil::stringStartWith(d.url, "https://", true);
    if (!web || HasLineBreak(d.url)) {
        return false;
    }
    for (const std::string& header : d.headers) {
        if (HasLineBreak(header)) {
            return false;
        }
    }
    return true;
}

std::string GetInstallCloudType() {
    olm::CTarvoPathInfo* paths = CSingleton<olm::CTarvoPathInfo>::GetInstance();
    if (paths == nullptr) {
        return std::string();
    }
    const std::string path = paths->GetGlobalCfgPath() + "/install_info.ini";
    if (!olm::CFileUtil::IsFile(path)) {
        if (olm::CFileUtil::IsExists(path)) {
            OLM_LOG(3, kLogSource, "read %s fail: %s", path.c_str(),
                    olm::CFileUtil::WhyUnreadable(path).c_str());
        }
        return std::string();
    }
    std::string text;
    CSimpleIniA ini(false, false, false);
    if (!olm::CFileUtil::ReadFullFile(path, text, kInstallInfoLimit) ||
        ini.LoadData(text.data(), text.size()) < 0) {
        OLM_LOG(3, kLogSource, "read %s fail", path.c_str());
        return std::string();
    }
    const char* value = ini.GetValue("", "cloud_type", "");
    return value != nullptr ? std::string(value) : std::string();
}

// The built-in vendor match table, keyed by match substring.
std::map<std::string, std::string> BuiltInVendorTable() {
    // GetCloudType searches for these keys in lower-cased machine facts, so a key containing
    // capitals would not be found.
    return {{"amazon", "aws"},    {"bytedance", "volcengine"},        {"google", "google"},
            {"huawei", "huawei"}, {"microsoft corporation", "azure"}, {"tencent", "tencent"}};
}

// An id is taken only when it looks like one once the white space around it
// (often a line end) is gone; its size is logged, not the text.
std::string AcceptedInstanceId(const std::string& answer, const std::string& cloudType) {
    const std::string id = olm::CStringUtil::stringTrimmed(answer);
    if (id.empty() || IsAcceptableMetaValue(id)) {
        return id;
    }
    OLM_LOG(3, kLogSource, "instance id of %s refused: %zu bytes or control characters",
            cloudType.c_str(), id.size());
    return std::string();
}

} // namespace

CCloudMetaServer& CCloudMetaServer::Instance() {
    // An object, not a leaked pointer: it goes when the module is unloaded.
    static CCloudMetaServer instance;
    return instance;
}

std::size_t CCloudMetaServer::MetaDataCountForTest() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_metaDataList.size();
}

void ResetCloudMetaCacheForTest() {
    DescriptorTextCache& cache = TextCache();
    olm::CPlainMutexLockUtil lock(&cache.mutex);
    cache.text.clear();
}

std::string requestCloudMeta(const std::vector<std::string>& domains) {
    DescriptorTextCache& cache = TextCache();
    olm::IHttpInstance* http = olm::GetHttpInstance();
    for (const std::string& domain : domains) {
        std::string body;
        if (http == nullptr ||
            !http->HttpGet("https://" + olm::UrlAuthority(domain) + kDescriptorPath, body,
                           kRequestTimeout, 0)) {
            continue;
        }
        const std::string decoded = olm::CAlgorithmUtil::fromBase64(body);
        std::string plain;
        if (!decoded.empty() &&
            olm::CAlgorithmUtil::xxAesDecrypt(
                CNetWorkConfig::CurrentDefaultKey() + std::string(1, '\0'), decoded, plain) &&
            !plain.empty()) {
            olm::CPlainMutexLockUtil lock(&cache.mutex);
            cache.text = plain;
        } else {
            OLM_LOG(3, kLogSource, "Failed to decrypt cloud meta data");
        }
        break;
    }
    olm::CPlainMutexLockUtil lock(&cache.mutex);
    return cache.text;
}

bool CCloudMetaServer::PrepareMetaData(const std::vector<std::string>& domains) {
    // m_mutex stays held through the download and is taken before the text cache's lock. Code that
    // needs both must keep this order or risk a deadlock.
    olm::CMutexLockUtil lock(&m_mutex);
    const std::string text = requestCloudMeta(domains);
    if (text.empty()) {
        OLM_LOG(3, kLogSource, "Failed to get cloud meta data");
        return false;
    }
    return ParseMetaDataLocked(text);
}

bool CCloudMetaServer::PrepareMetaDataFromText(const std::string& text) {
    olm::CMutexLockUtil lock(&m_mutex);
    return ParseMetaDataLocked(text);
}

// The caller must already hold m_mutex, as both Prepare methods do. A refused text leaves the
// current descriptor list in place, so earlier descriptors go on working.
bool CCloudMetaServer::ParseMetaDataLocked(const std::string& text) {
    std::vector<CloudMetaData> parsed;
    std::size_t skipped = 0;
    const std::string excerpt = olm::CStringUtil::EscapeForLog(text, 256);
    switch (ParseCloudMetaDataList(text, parsed, skipped)) {
    case enCloudMetaParseError::kNotJson:
        OLM_LOG(3, kLogSource, "Failed to parse cloud meta data, %s", excerpt.c_str());
        return false;
    case enCloudMetaParseError::kNoPlatformTag:
        OLM_LOG(3, kLogSource, "platform tag invalid, failed to parse cloud meta data, %s",
                excerpt.c_str());
        return false;
    case enCloudMetaParseError::kNotArray:
        OLM_LOG(3, kLogSource, "platform config not array, failed to parse cloud meta data, %s",
                excerpt.c_str());
        return false;
    case enCloudMetaParseError::kNone:
        break;
    }
    // Invalid elements don't spoil the rest; each one just adds a log line with the same excerpt.
    for (std::size_t i = 0; i < skipped; ++i) {
        OLM_LOG(3, kLogSource, "Invalid cloud meta data, not object, %s", excerpt.c_str());
    }
    // An empty "linux" array is a successful parse too: it clears the list, and the method then
    // returns false.
    m_metaDataList.swap(parsed);
    return !m_metaDataList.empty();
}

void CCloudMetaServer::AddCloudMetaTypesForVendor(std::map<std::string, std::string>& table) {
    olm::CMutexLockUtil lock(&m_mutex);
    for (const CloudMetaData& d : m_metaDataList) {
        if (d.match_type == "vendor") {
            table.emplace(d.match_value, d.cloud_type); // keeps an existing key
        }
    }
}

std::string CCloudMetaServer::FindCloudMetaTypeForFile() {
    olm::CMutexLockUtil lock(&m_mutex);
    // List order decides: the first "file" descriptor whose path exists wins.
    for (const CloudMetaData& d : m_metaDataList) {
        // The path is only tested for existence, never opened.
        if (d.match_type == "file" && !d.match_value.empty() &&
            olm::CFileUtil::IsExists(d.match_value)) {
            return d.cloud_type;
        }
    }
    return std::string();
}

bool CCloudMetaServer::GetMetaDataForCloudType(const std::string& cloudType, CloudMetaData& out) {
    olm::CMutexLockUtil lock(&m_mutex);
    for (const CloudMetaData& d : m_metaDataList) {
        if (d.cloud_type == cloudType) {
            // The descriptor is copied out so that the HTTP request built from it can run without
            // m_mutex.
            out = d;
            return true;
        }
    }
    return false;
}

// Tries the sources from cheapest to costliest: the install file, the vendor strings, then a
// network probe and the file descriptors. The Add and Find helpers take m_mutex themselves, so
// this must not be called with it held.
std::string CCloudMetaServer::GetCloudType(const MachineInfo& info) {
    const std::string installed = GetInstallCloudType();
    if (!installed.empty()) {
        return installed;
    }
    std::map<std::string, std::string> table = BuiltInVendorTable();
    AddCloudMetaTypesForVendor(table);
    // The order of the facts outranks the order of the keys: a match in system_version wins over
    // one in system_manufacturer. Within one fact the keys are tried in sorted order. For example,
    // "Amazon EC2" is lowered to "amazon ec2", contains "amazon" and gives "aws".
    for (const std::string* fact :
         {&info.system_version, &info.system_manufacturer, &info.vendor, &info.chassis_asset_tag}) {
        std::string lowered = *fact;
        olm::CStringUtil::stringToLower(lowered);
        for (const auto& [key, cloudType] : table) {
            if (olm::CStringUtil::stringContains(lowered, key)) {
                return cloudType;
            }
        }
    }
    if (IsFirstLogin()) {
        return std::string();
    }
    // This manufacturer name alone doesn't prove the vendor, so the huawei address is asked and
    // believed only if it returns a UUID. The id is kept in m_instanceId, which spares
    // CheckAndGetInstanceId a second request.
    if (info.system_manufacturer == "OpenStack Foundation") {
        const std::string id = RequestInstanceId("huawei");
        CUuid* facts = CSingleton<CUuid>::GetInstance();
        if (!id.empty() && facts != nullptr && facts->IsUuidFormat(id)) {
            m_instanceId = id;
            return "huawei";
        }
    }
    return FindCloudMetaTypeForFile();
}

// Clouds in the table need a plain GET, aws, azure and google need special headers, and any other
// type needs a descriptor. Without a matching descriptor the result is empty.
std::string CCloudMetaServer::RequestInstanceId(const std::string& cloudType) {
    static const std::map<std::string, std::string> kPlainPaths = {
        {"huawei", "/openstack/latest/meta_data.json"},
        {"tencent", "/latest/meta-data/instance-id"},
        {"volcengine", "/latest/instance_id"},
    };
    std::string id;
    const auto plain = kPlainPaths.find(cloudType);
    if (plain != kPlainPaths.end()) {
        const std::string url = VendorUrl(cloudType, plain->second);
        std::string body;
        olm::IHttpInstance* http = olm::GetHttpInstance();
        if (url.empty() || http == nullptr || !http->HttpGet(url, body, kRequestTimeout, 1) ||
            body.empty()) {
            OLM_LOG(3, kLogSource, "get meta data fail from %s", url.c_str());
            return std::string();
        }
        // The huawei answer is a JSON document holding the id under "uuid"; for the other two the
        // whole body is the id.
        id = cloudType == "huawei" ? GetInstanceIdFromHuaWeiMetaData(body) : body;
    } else if (cloudType == "aws") {
        id = RequestInstanceIdForAws();
    } else if (cloudType == "azure") {
        id = RequestInstanceIdWithHeader(
            VendorUrl("azure",
                      "/metadata/instance/compute/vmId?api-version=2021-12-13&format=text"),
            "Metadata:true");
    } else if (cloudType == "google") {
        id = RequestInstanceIdWithHeader(VendorUrl("google", "/computeMetadata/v1/instance/id"),
                                         "Metadata-Flavor: Google");
    } else {
        CloudMetaData descriptor;
        if (!GetMetaDataForCloudType(cloudType, descriptor)) {
            return std::string();
        }
        id = RequestInstanceIdByCloudMetaServer(descriptor);
    }
    // Ids from all the routes above meet the same check here, so the AWS, header and descriptor
    // helpers can return the response unchecked.
    return AcceptedInstanceId(id, cloudType);
}

std::string CCloudMetaServer::CheckAndGetInstanceId(MachineInfo& info,
                                                    const std::vector<std::string>& domains) {
    if (!m_instanceId.empty()) {
        if (info.cloud_type.empty() && !m_cloudType.empty()) {
            info.cloud_type = m_cloudType;
        }
        return m_instanceId;
    }
    const int64_t now = olm::Clock().MonotonicMs();
    if (m_lastRequestTime >= 0 && now - m_lastRequestTime <= kQuietPeriodMs) {
        info.cloud_type = m_cloudType;
        return m_instanceId;
    }
    if (!IsFirstLogin() && !PrepareMetaData(domains)) {
        OLM_LOG(3, kLogSource, "prepare meta data fail");
    }
    if (!info.cloud_type.empty()) {
        m_cloudType = info.cloud_type;
    } else {
        if (m_cloudType.empty()) {
            m_cloudType = GetCloudType(info);
        }
        info.cloud_type = m_cloudType;
    }
    if (m_cloudType.empty()) {
        return m_instanceId;
    }
    CHistoryInfoCache* history = History();
    if (IsUseInstanceIdCache() && history != nullptr) {
        const std::string cached = history->GetInstanceId();
        if (IsAcceptableMetaValue(cached)) {
            OLM_LOG(4, kLogSource, "cloud type is %s, cache instance id is %s", m_cloudType.c_str(),
                    olm::CStringUtil::EscapeForLog(cached).c_str());
            return cached;
        }
    }
    if (m_instanceId.empty()) {
        m_lastRequestTime = now;
        m_instanceId = RequestInstanceId(m_cloudType);
        if (history != nullptr) {
            history->CacheInstanceId(m_instanceId);
        }
    }
    OLM_LOG(4, kLogSource, "cloud type is %s, instance id is %s", m_cloudType.c_str(),
            olm::CStringUtil::EscapeForLog(m_instanceId).c_str());
    return m_instanceId;
}

// The stored id is considered only during a first login, and then only when its use is forced or
// the OS clock has passed the half-hour mark. In other cases the metadata service is asked again.
bool IsUseInstanceIdCache() {
    CHistoryInfoCache* history = History();
    if (history == nullptr || !history->IsFirstLogin()) {
        return false;
    }
    return history->IsForceToUseCache() ||
           static_cast<uint64_t>(olm::CGetTickClock::GetOsClock()) > kTrustCachedIdAfterMs;
}

std::string RequestInstanceIdWithHeader(const std::string& url, const std::string& headerLine) {
    olm::HttpUtilInfo request;
    request.strUrl = url;
    request.vecHeaders.push_back(headerLine);
    olm::CHttpUtil* http = Http();
    if (url.empty() || http == nullptr || !http->Get(request)) {
        OLM_LOG(3, kLogSource, "request instance id fail for %s", url.c_str());
        return std::string();
    }
    return request.strResponse;
}

std::string DoRequestInstanceIdForAws(const std::string& token) {
    olm::HttpUtilInfo request(AwsInstanceIdUrl(), kRequestTimeout, std::string(), std::string());
    // An empty token sends the request without the header, which serves as the first attempt in
    // RequestInstanceIdForAws.
    if (!token.empty()) {
        request.vecHeaders.push_back("X-aws-ec2-metadata-token: " + token);
    }
    olm::CHttpUtil* http = Http();
    if (request.strUrl.empty() || http == nullptr || !http->Get(request)) {
        OLM_LOG(3, kLogSource, "get aws instance id fail, http code is %d, curl code is %d",
                request.nHttpCode, request.nCurlCode);
        return std::string();
    }
    return request.strResponse;
}

// Tries the plain request first, since it costs one round trip. If that yields nothing, a PUT
// fetches a session token and the request is repeated with it; the token's lifetime of 600 seconds
// is ample because it is used at once and not kept.
std::string RequestInstanceIdForAws() {
    std::string id = DoRequestInstanceIdForAws(std::string());
    if (!id.empty()) {
        return id;
    }
    olm::HttpUtilInfo tokenRequest(AwsTokenUrl(), kRequestTimeout, std::string(), std::string());
    tokenRequest.vecHeaders.push_back("X-aws-ec2-metadata-token-ttl-seconds: 600");
    olm::CHttpUtil* http = Http();
    const bool ok = !tokenRequest.strUrl.empty() && http != nullptr && http->Put(tokenRequest);
    // The token goes into a header line: one line of printable text only.
    if (ok && IsAcceptableMetaValue(tokenRequest.strResponse, kMaxMetaTokenBytes)) {
        olm::CLogMessage::GetInstance().WriteLogMessage("request aws token success", 4);
        return DoRequestInstanceIdForAws(tokenRequest.strResponse);
    }
    OLM_LOG(3, kLogSource, "get aws token fail, http code is %d, curl code is %d",
            tokenRequest.nHttpCode, tokenRequest.nCurlCode);
    // `id` is still empty here, because a non-empty one was returned at the top.
    return id;
}

// Sends the request a descriptor describes and extracts the id as its res_id_fetch_type says. The
// descriptor is checked before anything is sent, and its texts are escaped before they reach the
// log.
std::string RequestInstanceIdByCloudMetaServer(const CloudMetaData& d) {
    if (!IsSendableDescriptor(d)) {
        OLM_LOG(3, kLogSource, "Request refused for url: %s",
                olm::CStringUtil::EscapeForLog(d.url, 256).c_str());
        return std::string();
    }
    olm::HttpUtilInfo request;
    request.strUrl = d.url;
    request.nConnectTimeout = kRequestTimeout;
    request.vecHeaders = d.headers;
    olm::CHttpUtil* http = Http();
    bool ok = false;
    if (http != nullptr) {
        // The comparison is exact: "POST" and "PUT" carry the body, while anything else, including
        // "post" or an empty method, goes out as a GET without it.
        if (d.method == "POST") {
            request.strBody = d.body;
            ok = http->Post(request);
        } else if (d.method == "PUT") {
            request.strBody = d.body;
            ok = http->Put(request);
        } else {
            ok = http->Get(request);
        }
    }
    const std::string url = olm::CStringUtil::EscapeForLog(d.url, 256);
    if (!ok) {
        OLM_LOG(3, kLogSource, "Request failed for url: %s", url.c_str());
        return std::string();
    }
    std::string id;
    // "RAW" takes the whole response as the id and "JSON" takes the string at json_xpath. Any
    // other value leaves the id empty, even though the request succeeded.
    if (d.res_id_fetch_type == "RAW") {
        id = request.strResponse;
    } else if (d.res_id_fetch_type == "JSON") {
        if (!get_xpath_json(request.strResponse, d.json_xpath, id)) {
            OLM_LOG(3, kLogSource, "Failed to get instance id from JSON response for url: %s",
                    url.c_str());
            id.clear();
        }
    } else {
        OLM_LOG(3, kLogSource, "Invalid res_id_fetch_type: %s",
                olm::CStringUtil::EscapeForLog(d.res_id_fetch_type, 256).c_str());
    }
    return id;
}
