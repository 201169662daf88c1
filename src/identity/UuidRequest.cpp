// The uuid request: the machine description, sealed and encrypted, posted to the
// management server; the uuid and the region domains of its answer.
#include "identity/UuidRequest.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cloudmeta/CloudMetaServer.h"
#include "common/JsonDepth.h"
#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/Uuid.h"
#include "hostutil/MacAddr.h"
#include "identity/IdentityFiles.h"
#include "identity/VerifyUuid.h"
#include "olm/AlgorithmUtil.h"
#include "olm/FileUtil.h"
#include "olm/HttpInstance.h"
#include "olm/LogMessage.h"
#include "olm/MicroVmSandboxInfo.h"
#include "olm/OpensslInterface.h"
#include "olm/Resolver.h"
#include "olm/StringUtil.h"
#include "olm/TarvoPathInfo.h"
#include "protocol/ProtocolKey.h"

namespace {

const char* const kLogSource = "VerifyUuid";
// CreateMessageKey fills the key up to this size; kKeyLetters only sets how many random bytes it
// asks for in a round.
constexpr std::size_t kMessageKeyBytes = 32;
constexpr std::size_t kKeyLetters = 28;
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr int kMaxAnswerDepth = 32;
constexpr std::size_t kMaxUuidBytes = 128;
constexpr int kFirstLoginTimeout = 8000;
constexpr int kTimeout = 10000;
constexpr int kMacInterfaces = 1024;

CHistoryInfoCache* History() {
    return CSingleton<CHistoryInfoCache>::GetInstance();
}

CGlobalDomainConfig* GlobalDomains() {
    return CSingleton<CGlobalDomainConfig>::GetInstance();
}

// Gives an empty list when there is no global configuration, which callers cannot tell from a
// configuration without domains.
std::vector<std::string> GlobalHttpDomains(bool flag) {
    std::vector<std::string> domains;
    if (CGlobalDomainConfig* global = GlobalDomains()) {
        global->GetHttpSrvDomain(domains, flag);
    }
    return domains;
}

// Takes the getter as a member pointer so that one null check serves both the machine name and the
// client version. The getter's own result is ignored; the text it left is used.
std::string ConfigText(bool (CConfig::*getter)(std::string&)) {
    std::string text;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        (config->*getter)(text);
    }
    return text;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along so that a value holding a zero byte is written whole instead of being
// cut there.
void Member(JsonWriter& writer, const char* name, const std::string& value) {
    writer.Key(name);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Space passes, while control characters, DEL and all bytes from 0x80 up are refused, so UTF-8
// text outside ASCII fails. Empty text passes and has to be excluded by the caller.
bool IsPrintableAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

std::string UuidRequestUrl(const std::string& domain) {
    CNetWorkConfig* config = NetConfig();
    const bool https = config != nullptr && config->IsIdentityHttps();
    return (https ? "https://" : "http://") + olm::UrlAuthority(domain) + "/uuidRequest";
}

bool IsCdnDomain(const std::string& domain) {
    CNetWorkConfig* config = NetConfig();
    return config != nullptr && config->IsCdnDomain(domain);
}

bool Post(const std::string& url, const std::string& body, std::string& response, int timeout) {
    olm::IHttpInstance* http = olm::GetHttpInstance();
    return http != nullptr && http->PostData(url, body, response, timeout, 0, 0);
}

std::string UrlInfo(const std::string& url) {
    olm::IHttpInstance* http = olm::GetHttpInstance();
    return http != nullptr ? http->GetUrlInfo(url) : olm::CStringUtil::EscapeForLog(url);
}

// The answer parsed within bounds; false when it is not a JSON document.
bool ParseAnswer(const std::string& text, rapidjson::Document& doc) {
    // Both bounds are checked before parsing, since rapidjson's default parser recurses with the
    // nesting. A document that is just "null" is refused as well.
    if (text.size() > kMaxAnswerBytes || JsonNestsDeeperThan(text, kMaxAnswerDepth)) {
        return false;
    }
    doc.Parse(text.c_str(), text.size());
    return !doc.HasParseError() && !doc.IsNull();
}

} // namespace

olm::CPlainMutexUtil& UuidRequestMutex() {
    static olm::CPlainMutexUtil mutex;
    return mutex;
}

// Decides whether the server's uuid may be stored and set as the machine uuid. 128 printable bytes
// pass and 129 do not; "a#b" passes and "a##b" does not.
bool IsUsableUuid(const std::string& uuid) {
    return !uuid.empty() && uuid.size() <= kMaxUuidBytes && IsPrintableAscii(uuid) &&
           uuid.find("##") == std::string::npos;
}

CVerifyUuid::~CVerifyUuid() = default;

// False means the object was not registered and OnUpdate will not be called through this
// registration.
bool CVerifyUuid::Init() {
    COnlineClientConf* online = CSingleton<COnlineClientConf>::GetInstance();
    if (online == nullptr) {
        return false;
    }
    online->AddNotify(this);
    return true;
}

// Has to run before the object is destroyed: the destructor does not remove the registration,
// which was made with a raw pointer to this object.
void CVerifyUuid::Uninit() {
    if (COnlineClientConf* online = CSingleton<COnlineClientConf>::GetInstance()) {
        online->RemoveNotify(this);
    }
}

bool CVerifyUuid::DoRequestUuid(bool& reconnect) {
    olm::CPlainMutexLockUtil lock(&UuidRequestMutex());
    reconnect = false;
    CGlobalDomainConfig* global = GlobalDomains();
    const bool disableModify = global != nullptr && global->IsDisableModifyDomain();
    const std::string customUuid = ReadUuidFromUdFile();

    std::vector<std::string> httpDomains, tcpDomains;
    std::string rootDomain;
    bool changed = false;
    if (disableModify) {
        httpDomains = GlobalHttpDomains(true);
    } else if (CNetWorkConfig* config = NetConfig()) {
        config->GetHttpSrvDomainFromNetworkConfig(httpDomains);
        config->GetTcpSrvDomainFromNetworkConfig(tcpDomains);
        const bool fastMode = IsRequestWithCache(customUuid, std::string(), httpDomains, true);
        if (RequestOrvRootDomainFromMetaServer(rootDomain, fastMode)) {
            changed = true;
            GenerateRegionalCfgDomain(httpDomains, rootDomain);
            GenerateRegionalCfgDomain(tcpDomains, rootDomain);
        }
    }

    std::vector<std::string> regionUpdate, regionServer;
    if (!PostRequestUuid(httpDomains, regionUpdate, regionServer, customUuid)) {
        OLM_LOG(3, kLogSource, "failed to post request uuid");
        return false;
    }
    if (!disableModify) {
        ApplyDomains(httpDomains, tcpDomains, regionUpdate, regionServer, changed, rootDomain,
                     reconnect);
    }
    DownloadSSLCertFile();
    std::vector<std::string> targets;
    if (olm::CTarvoPathInfo* paths = CSingleton<olm::CTarvoPathInfo>::GetInstance()) {
        targets.push_back(paths->GetGlobalCfgPath() + "/" + "tarvo.crt");
    }
    SyncSSLCertFile(targets);
    return true;
}

bool CVerifyUuid::PostRequestUuid(const std::vector<std::string>& domains,
                                  std::vector<std::string>& regionUpdateDomains,
                                  std::vector<std::string>& regionServerDomains,
                                  const std::string& customUuid) {
    std::string biosUuid;
    GetBiosUuid(biosUuid);
    CHistoryInfoCache* history = History();
    const std::string cachedDomain =
        history != nullptr ? history->GetHttpPostDomain() : std::string();

    std::vector<std::string> candidates;
    if (!cachedDomain.empty()) {
        candidates.push_back(cachedDomain);
    }
    const std::vector<std::string> global = GlobalHttpDomains(true);
    candidates.insert(candidates.end(), global.begin(), global.end());
    candidates.insert(candidates.end(), domains.begin(), domains.end());

    const std::string document = GetUuidJsonBuffer(biosUuid, customUuid, candidates);
    if (document.empty()) {
        OLM_LOG(2, kLogSource, "jsonDateBuffer empty");
        return false;
    }
    std::string key, sealedKey;
    if (!CreateMessageKey(key, sealedKey) || key.empty() || sealedKey.empty()) {
        OLM_LOG(2, kLogSource, "CreateMessageKey fail");
        return false;
    }
    const std::string body = EncryptMessage(key, sealedKey, document);
    key.assign(key.size(), '\0');
    if (body.empty()) {
        OLM_LOG(2, kLogSource, "EncryptMessage Fail");
        return false;
    }
    const int timeout =
        history == nullptr || history->IsFirstLogin() ? kFirstLoginTimeout : kTimeout;

    std::string response;
    bool done = false;
    if (!cachedDomain.empty() && IsRequestWithCache(customUuid, cachedDomain, domains, true)) {
        done = Post(UuidRequestUrl(cachedDomain), body, response, timeout);
        if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
            mt->AddExceptonInfo("uuid_request_with_cache", done ? 1 : 0, false, true);
        }
        if (history != nullptr) {
            history->CheckAndSetUuidRequestResultWithUpdate2(cachedDomain, done);
        }
    }
    for (std::size_t i = 0; !done && i < domains.size(); ++i) {
        const std::string& domain = domains[i];
        if (IsCdnDomain(domain)) {
            continue;
        }
        const std::string url = UuidRequestUrl(domain);
        done = Post(url, body, response, timeout);
        if (history != nullptr) {
            history->CheckAndSetUuidRequestResultWithUpdate2(domain, done);
        }
        if (done) {
            if (history != nullptr) {
                history->CacheHttpPostDomain(domain);
            }
        } else {
            OLM_LOG(2, kLogSource, " postData uuid Fail , url %s, ret %s", UrlInfo(url).c_str(),
                    olm::CStringUtil::EscapeForLog(response).c_str());
        }
    }
    if (!done) {
        return false;
    }
    const std::string logged = olm::CStringUtil::EscapeForLog(response);
    OLM_LOG(4, kLogSource, "http request ret : %s", logged.c_str());
    if (response.size() > kMaxAnswerBytes) {
        OLM_LOG(2, kLogSource, "uuid answer of %zu bytes refused: over %zu", response.size(),
                kMaxAnswerBytes);
        return false;
    }
    rapidjson::Document answer;
    if (!ParseAnswer(response, answer)) {
        OLM_LOG(2, kLogSource, " ============ http parser json faild : %s", logged.c_str());
        return false;
    }
    if (!answer.IsObject() || !answer.HasMember("result") || !answer["result"].IsObject()) {
        OLM_LOG(2, kLogSource, " ============ not find result : %s", logged.c_str());
        return false;
    }
    const rapidjson::Value& result = answer["result"];
    if (const std::optional<std::string> received = FindStringMember(result, "uuid")) {
        const std::string& uuid = *received;
        if (IsUsableUuid(uuid)) {
            StoreUuidFiles(uuid, biosUuid, customUuid);
            if (CNetWorkConfig* config = NetConfig()) {
                config->SetMachineUuid(uuid);
            }
        } else if (!uuid.empty()) {
            OLM_LOG(3, kLogSource, "uuid refused: %zu bytes, control characters or \"##\"",
                    uuid.size());
        }
    }
    TryToGetRegionDomain(result, "tarvo_update_domain", regionUpdateDomains);
    TryToGetRegionDomain(result, "tarvo_server_domain", regionServerDomains);
    return true;
}

// Collects the machine facts into one JSON document. Empty text is the only sign of failure, and
// PostRequestUuid then gives up before making a key.
std::string CVerifyUuid::GetUuidJsonBuffer(const std::string& biosUuid,
                                           const std::string& customUuid,
                                           const std::vector<std::string>& candidateDomains) {
    // An exception from any of the probes ends as an empty document instead of passing through the
    // request.
    try {
        const std::string tool = GetAndCheckDmidecode();
        CUuid* facts = CSingleton<CUuid>::GetInstance();
        // Without the tool or the facts object the hardware fields are sent empty, and system-uuid
        // falls back to the BIOS uuid given by the caller.
        const bool valid = !tool.empty() && facts != nullptr;
        MachineInfo info;
        std::string systemUuid = biosUuid, serialNumber, instanceId;
        if (valid) {
            systemUuid = facts->GetBiosUuid(tool);
            serialNumber = facts->GetSystemSn(tool);
            info.system_manufacturer = facts->GetSystemManufacturer(tool);
            info.vendor = facts->GetSystemVendor();
            info.chassis_asset_tag = facts->GetChassisAssertTag(tool);
            info.system_version = facts->GetSystemVersion(tool);
            // A custom uuid without the "inet-" prefix suppresses the instance id lookup, and
            // instance-id is then sent empty. The lookup takes the facts gathered just above, so
            // it has to come after them.
            if (customUuid.empty() ||
                olm::CStringUtil::stringStartWith(customUuid, "inet-", false)) {
                instanceId =
                    CCloudMetaServer::Instance().CheckAndGetInstanceId(info, candidateDomains);
            }
        }
        std::string ip;
        int port = 0;
        CConfig* config = CSingleton<CConfig>::GetInstance();
        if (config != nullptr) {
            config->GetIdentityIp(ip);
        }
        // The MAC and the port are looked up only with a known address; otherwise the document
        // carries an empty mac and port 0.
        const std::string mac = ip.empty() ? std::string() : GetMacAddrByIp(ip, kMacInterfaces);
        if (!ip.empty() && config != nullptr) {
            port = config->GetCurrentTcpSessionPort();
        }
        const std::string sandboxId = olm::CMicroVmSandboxInfo::GetSandboxId();

        rapidjson::StringBuffer buffer;
        JsonWriter writer(buffer);
        writer.StartObject();
        Member(writer, "uuid", biosUuid);
        Member(writer, "customuuid", customUuid);
        Member(writer, "machine_name", ConfigText(&CConfig::GetMachineName));
        writer.Key("machine_info");
        writer.StartObject();
        Member(writer, "system-uuid", systemUuid);
        Member(writer, "system-serial-number", serialNumber);
        Member(writer, "system-manufacturer", info.system_manufacturer);
        Member(writer, "vendor", info.vendor);
        Member(writer, "chassis-asset-tag", info.chassis_asset_tag);
        Member(writer, "system-version", info.system_version);
        Member(writer, "cloud-type", info.cloud_type);
        Member(writer, "instance-id", instanceId);
        // Left out entirely when empty, unlike the other text members, which are written even
        // without a value.
        if (!sandboxId.empty()) {
            Member(writer, "micro_vm_sandbox_id", sandboxId);
        }
        Member(writer, "ip", ip);
        Member(writer, "mac", mac);
        writer.Key("port");
        writer.Int(port);
        writer.EndObject();
        Member(writer, "client_version", ConfigText(&CConfig::GetClientVersion));
        // The document is used only if the writer agrees that the outermost object was closed.
        if (!writer.EndObject() || !writer.IsComplete()) {
            return std::string();
        }
        return olm::CStringUtil::s2s_utf8(std::string(buffer.GetString(), buffer.GetSize()));
    } catch (...) {
        return std::string();
    }
}

bool CVerifyUuid::CreateMessageKey(std::string& key, std::string& sealedKey) {
    // 4 bytes of wall-clock seconds, then 28 lower-case letters. The letters come
    // from the random source (each byte below 234 = 9 * 26 gives one letter, so
    // every letter is equally likely): no request leaves with a predictable key.
    const auto now = static_cast<uint32_t>(::time(nullptr));
    std::string made(reinterpret_cast<const char*>(&now), sizeof(now));
    std::vector<unsigned char> random;
    while (made.size() < kMessageKeyBytes) {
        if (!CProtocolKey::MakeRandomKey(2 * kKeyLetters, random)) {
            return false;
        }
        for (unsigned char byte : random) {
            if (byte < 234 && made.size() < kMessageKeyBytes) {
                made.push_back(static_cast<char>('a' + byte % 26));
            }
        }
    }
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    if (cipher == nullptr) {
        return false;
    }
    const olm::Bytes plain = olm::CStringUtil::str2vec(made);
    olm::Bytes sealed;
    if (!cipher->SealForServer(plain, sealed) || sealed.empty()) {
        // No key loaded yet (the first request may come before any login): the
        // configured one, read as the login reads it.
        CNetWorkConfig* config = NetConfig();
        sealed.clear();
        if (config == nullptr) {
            return false;
        }
        const std::string keyPath = config->GetServerPublicKeyPath();
        if (!cipher->LoadServerPublicKey(keyPath)) {
            const std::string why = olm::CFileUtil::WhyUnreadable(keyPath);
            OLM_LOG(2, kLogSource, "server public key %s: %s", keyPath.c_str(),
                    why.empty() ? "not a usable public key" : why.c_str());
            return false;
        }
        if (!cipher->SealForServer(plain, sealed) || sealed.empty()) {
            return false;
        }
    }
    key = made;
    sealedKey = olm::CAlgorithmUtil::toBase64(sealed);
    return true;
}

// Wraps the encrypted document as {"version":"1","value":{"key":...,"value":...}}. The inner key
// is the sealed one, so the clear key never enters the body. Empty text means failure.
std::string CVerifyUuid::EncryptMessage(const std::string& key, const std::string& sealedKey,
                                        const std::string& document) {
    if (document.empty() || key.empty()) {
        return std::string();
    }
    try {
        rapidjson::Document check;
        // Parsing the document once more catches malformed JSON here, where the parse error can
        // still be logged; after encryption it would no longer be visible.
        check.Parse(document.c_str(), document.size());
        if (check.HasParseError()) {
            OLM_LOG(2, kLogSource, "parse msg buffer error in uuid logic:%d",
                    static_cast<int>(check.GetParseError()));
            return std::string();
        }
        olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
        olm::Bytes encrypted;
        if (cipher == nullptr || !cipher->AesEncryptString(document, key, encrypted)) {
            return std::string();
        }
        // Encrypted bytes are not valid JSON text, so they travel as base64.
        const std::string value = olm::CAlgorithmUtil::toBase64(encrypted);
        rapidjson::StringBuffer buffer;
        JsonWriter writer(buffer);
        writer.StartObject();
        Member(writer, "version", "1");
        writer.Key("value");
        writer.StartObject();
        Member(writer, "key", sealedKey);
        Member(writer, "value", value);
        writer.EndObject();
        if (!writer.EndObject() || !writer.IsComplete()) {
            return std::string();
        }
        return olm::CStringUtil::s2s_utf8(std::string(buffer.GetString(), buffer.GetSize()));
    } catch (...) {
        return std::string();
    }
}
