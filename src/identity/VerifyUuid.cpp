#include "identity/VerifyUuid.h"

#include <sys/stat.h>

#include <algorithm>

#include "cloudmeta/MetaValue.h"
#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/MtIntf.h"
#include "host/Uuid.h"
#include "olm/AlgorithmUtil.h"
#include "olm/Clock.h"
#include "olm/FileCom.h"
#include "olm/FileUtil.h"
#include "olm/HttpInstance.h"
#include "olm/HttpUtil.h"
#include "olm/LogMessage.h"
#include "olm/Resolver.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"

namespace {

const char* const kLogSource = "VerifyUuid";
// The tool is hashed only up to this size (MiB).
constexpr std::size_t kDmidecodeLimitMiB = 10;
// One second short of 13 hours; the comparison is inclusive, so a failure exactly 46799 s old
// still counts as recent.
constexpr int64_t kRecentFailureSec = 46799;
// Three days, also inclusive.
constexpr int64_t kRecentSuccessSec = 259200;
constexpr int kSerialNumberTimeout = 5;
const char* const kTokenPath = "/latest/api/token";
const char* const kSerialNumberPath = "/latest/meta-data/serial-number";

int64_t NowSeconds() {
    return olm::Clock().WallMs() / 1000;
}

CHistoryInfoCache* History() {
    return CSingleton<CHistoryInfoCache>::GetInstance();
}

CUuid* BiosFacts() {
    return CSingleton<CUuid>::GetInstance();
}

// Without a history object the login counts as the first, which makes GetBiosUuid skip the serial
// number comparison. IsRequestWithCache handles the missing object itself and answers false.
bool IsFirstLogin() {
    CHistoryInfoCache* history = History();
    return history == nullptr || history->IsFirstLogin();
}

// The code is dropped silently when no CMtIntf instance exists.
void AddCommonError(TARVO_COMMON_ERROR code) {
    if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
        mt->AddCommonError(code);
    }
}

// The file itself, not a link, and writable by its owner only: what is hashed is
// what runs, and no one else can swap it in between.
bool IsToolFileSafe(const std::string& path) {
    // lstat describes the link itself; stat would follow it, and the S_ISLNK test below could
    // never be true.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        OLM_LOG(3, kLogSource, "dmidecode is a symbolic link, refused:%s", path.c_str());
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        OLM_LOG(3, kLogSource, "dmidecode writable by others, refused:%s", path.c_str());
        return false;
    }
    // Directories, devices and sockets are refused as well.
    return S_ISREG(info.st_mode);
}

} // namespace

bool IsRecentFailureWithoutRecentSuccess(int64_t now, int64_t failTime, int64_t successTime) {
    // A stored time from the future (the clock was set back) counts as never.
    if (failTime > now) {
        // Without this reset the age would be negative, pass the "<=" test below and count as
        // recent.
        failTime = 0;
    }
    if (successTime > now) {
        successTime = 0;
    }
    // With now = 1000000, a failure at 960000 is 40000 s old and recent. A success at 700000 is
    // 300000 s old, so the result is true; a success at 800000 is only 200000 s old and makes it
    // false.
    const bool recentFailure = failTime > 0 && now - failTime <= kRecentFailureSec;
    const bool recentSuccess = successTime > 0 && now - successTime <= kRecentSuccessSec;
    return recentFailure && !recentSuccess;
}

std::string MetaServerUrl(const std::string& path) {
    CNetWorkConfig* config = NetConfig();
    const std::string address = config != nullptr ? config->GetMetaServerAddr() : std::string();
    return address.empty() ? std::string() : "http://" + olm::UrlAuthority(address) + path;
}

std::string CVerifyUuid::GetAndCheckDmidecode() {
    const std::string path = olm::CToolUtil::GetApplicationDirPath() + "/dmidecode";
    if (!olm::CFileUtil::IsFile(path)) {
        OLM_LOG(3, kLogSource, "no dmidecode:%s", path.c_str());
        return std::string();
    }
    if (!IsToolFileSafe(path)) {
        return std::string();
    }
    const std::string digest =
        olm::CAlgorithmUtil::toHex(olm::CAlgorithmUtil::GetFileMD5_s(path, kDmidecodeLimitMiB));
    CNetWorkConfig* config = NetConfig();
    const std::vector<std::string> trusted =
        config != nullptr ? config->GetDmidecodeMd5List() : std::vector<std::string>();
    const bool match =
        !digest.empty() && std::find(trusted.begin(), trusted.end(), digest) != trusted.end();
    if (!match) {
        OLM_LOG(3, kLogSource, "dmidecode md5 invalid:%s", digest.c_str());
        return std::string();
    }
    olm::CFileCom file(path);
    const unsigned permissions = file.GetPermissions();
    if ((permissions & S_IXUSR) == 0) {
        file.SetPermissions(permissions | S_IXUSR);
    }
    return path;
}

bool IsContainOrvSign(std::string& text) {
    olm::CStringUtil::stringToLower(text);
    return olm::CStringUtil::stringContains(text, "orvanta");
}

// False also covers a tool that was refused and a missing CUuid instance, so it means "not shown
// to be a zvm". The vendor is read only when the manufacturer lacks the sign.
bool CVerifyUuid::IsZvm() {
    const std::string path = GetAndCheckDmidecode();
    CUuid* facts = BiosFacts();
    if (path.empty() || facts == nullptr) {
        return false;
    }
    std::string manufacturer = facts->GetSystemManufacturer(path);
    if (IsContainOrvSign(manufacturer)) {
        return true;
    }
    std::string vendor = facts->GetSystemVendor();
    return IsContainOrvSign(vendor);
}

bool CVerifyUuid::GetBiosUuid(std::string& uuid) {
    const std::string path = GetAndCheckDmidecode();
    CUuid* facts = BiosFacts();
    uuid = facts != nullptr ? facts->GetBiosUuid(path) : std::string();
    if (IsFirstLogin() || !IsZvm()) {
        return !uuid.empty();
    }
    const std::string serialNumber = facts->GetSystemSn(path);
    if (serialNumber == uuid) {
        return !uuid.empty();
    }
    AddCommonError(TARVO_COMMON_ERROR_SN_DIFFERS_FROM_BIOS_UUID);

    std::string metaSerialNumber;
    const std::string url = MetaServerUrl(kSerialNumberPath);
    if (!url.empty() && !RequestV2MetaServerData(url, kSerialNumberTimeout, metaSerialNumber)) {
        metaSerialNumber.clear();
        if (olm::IHttpInstance* http = olm::GetHttpInstance()) {
            if (!http->HttpGet(url, metaSerialNumber, kSerialNumberTimeout, 1)) {
                metaSerialNumber.clear();
            }
        }
    }
    if (!metaSerialNumber.empty() && !IsAcceptableMetaValue(metaSerialNumber)) {
        OLM_LOG(3, kLogSource, "meta server sn refused: %zu bytes or control characters",
                metaSerialNumber.size());
        metaSerialNumber.clear();
    }
    OLM_LOG(3, kLogSource, "system uuid is %s, sn is %s, meta server sn is %s",
            olm::CStringUtil::EscapeForLog(uuid).c_str(),
            olm::CStringUtil::EscapeForLog(serialNumber).c_str(),
            olm::CStringUtil::EscapeForLog(metaSerialNumber).c_str());
    if (metaSerialNumber.empty()) {
        return !uuid.empty();
    }
    if (!facts->IsUuidFormat(uuid) || metaSerialNumber == serialNumber) {
        uuid = metaSerialNumber;
    } else {
        AddCommonError(TARVO_COMMON_ERROR_META_SN_DIFFERS);
    }
    return !uuid.empty();
}

bool CVerifyUuid::IsRequestWithCache(const std::string& uuid, const std::string& cacheDomain,
                                     const std::vector<std::string>& domainList, bool zvmCheck) {
    CHistoryInfoCache* history = History();
    if (history == nullptr || !history->IsFirstLogin()) {
        return false;
    }
    if (!cacheDomain.empty() &&
        std::find(domainList.begin(), domainList.end(), cacheDomain) == domainList.end()) {
        OLM_LOG(4, kLogSource, "cache domain %s is not in domain list",
                olm::CStringUtil::EscapeForLog(cacheDomain).c_str());
        return false;
    }
    if (history->IsForceToUseCache()) {
        return true;
    }
    if (olm::CStringUtil::stringStartWith(uuid, "inet-", true)) {
        if (zvmCheck && IsZvm()) {
            OLM_LOG(4, kLogSource, "machine is zvm with inet");
            return false;
        }
        return true;
    }
    const int64_t failTime = history->GetUuidRequestFailTimeWithUpdate2();
    const int64_t successTime = history->GetUuidRequestSuccessTimeWithUpdate2();
    if (!IsRecentFailureWithoutRecentSuccess(NowSeconds(), failTime, successTime)) {
        return false;
    }
    OLM_LOG(4, kLogSource, "use cache for zvm, uuid request fail time %u, success time %u",
            static_cast<unsigned>(failTime), static_cast<unsigned>(successTime));
    return true;
}

// The body is cleared first and filled only on success, so false always leaves it empty. The
// content isn't checked here; GetBiosUuid does that itself. The timeout goes to the token and data
// requests separately, so a call may take about twice as long.
bool RequestV2MetaServerData(const std::string& url, int timeout, std::string& body) {
    body.clear();
    const std::string tokenUrl = MetaServerUrl(kTokenPath);
    olm::CHttpUtil* http = CSingleton<olm::CHttpUtil>::GetInstance();
    if (tokenUrl.empty() || http == nullptr) {
        OLM_LOG(3, kLogSource, "get token fail, http code is %d, curl code is %d", -1, -1);
        return false;
    }
    olm::HttpUtilInfo tokenRequest(tokenUrl, timeout, std::string(), std::string());
    tokenRequest.vecHeaders.push_back("X-orvcld-zvm-metadata-token-ttl-seconds: 600");
    // The token is checked before it is copied into a header line of the next request.
    if (!http->Put(tokenRequest) ||
        !IsAcceptableMetaValue(tokenRequest.strResponse, kMaxMetaTokenBytes)) {
        OLM_LOG(3, kLogSource, "get token fail, http code is %d, curl code is %d",
                tokenRequest.nHttpCode, tokenRequest.nCurlCode);
        return false;
    }
    olm::HttpUtilInfo dataRequest(url, timeout, std::string(), std::string());
    dataRequest.vecHeaders.push_back("X-orvcld-zvm-metadata-token: " + tokenRequest.strResponse);
    if (!http->Get(dataRequest)) {
        OLM_LOG(3, kLogSource, "get meta data fail by v2, http code is %d, curl code is %d",
                dataRequest.nHttpCode, dataRequest.nCurlCode);
        return false;
    }
    body = dataRequest.strResponse;
    OLM_LOG(4, kLogSource, "get meta data success by v2");
    return true;
}

// Without a history nothing speaks against a retry, so the answer is true. Otherwise a failure an
// hour ago with no success in the last three days gives false, while a success yesterday gives
// true.
bool IsRetryMetaServerByV1() {
    CHistoryInfoCache* history = History();
    if (history == nullptr) {
        return true;
    }
    const int64_t failTime = history->GetRequestMetaServerFailTime();
    const int64_t successTime = history->GetRequestMetaServerSuccessTime();
    if (!IsRecentFailureWithoutRecentSuccess(NowSeconds(), failTime, successTime)) {
        return true;
    }
    OLM_LOG(4, kLogSource,
            "do not retry meta server by v1, last request fail time %u, success time %u",
            static_cast<unsigned>(failTime), static_cast<unsigned>(successTime));
    return false;
}
