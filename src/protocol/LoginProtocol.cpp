#include "protocol/LoginProtocol.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "host/Config.h"
#include "olm/FileCom.h"
#include "olm/FileUtil.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"
#include "protocol/Wire.h"

namespace {

const char* const kLoginType = CWire::kLoginType;
constexpr int kLoginIpCount = 32;
constexpr std::size_t kHostNameBuffer = 256;

std::string VersionPrefix() {
    // Eight-byte pointers give 8 * 8 = 64 and so "lux64_"; four-byte ones give 32 and "lux32_".
    return CLoginProtocol::VersionPrefixFor(static_cast<unsigned>(sizeof(void*) * CHAR_BIT));
}

std::string ClientVersion() {
    std::string version;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetClientVersion(version);
    }
    return version;
}

std::string UpdateVersion() {
    std::string version;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetUpdateVersion(version);
    }
    return version;
}

std::vector<std::string> LocalIpList() {
    std::vector<std::string> list;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetLocalIpList(list, kLoginIpCount);
    }
    return list;
}

struct UnameFacts {
    std::string release;
    std::string platform;
};

UnameFacts ReadUname() {
    UnameFacts facts;
    struct utsname name {};
    // On failure both strings stay empty. On success sysname "Linux" and machine "x86_64" become
    // "Linux_x86_64".
    if (uname(&name) == 0) {
        facts.release = name.release;
        facts.platform = std::string(name.sysname) + "_" + name.machine;
    }
    return facts;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteString(Writer& writer, const char* key, const std::string& value) {
    writer.Key(key);
    // The explicit length keeps bytes after an embedded NUL, which the pointer-only overload would
    // cut off.
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

} // namespace

bool CLoginProtocol::Serialize(std::string& type, std::string& data) {
    type = kLoginType;
    try {
        std::string clientDetail, updateDetail, machineName;
        GetClientVersionDetail(clientDetail);
        GetUpdateVersionDetail(updateDetail);
        GetMachineName(machineName);
        const UnameFacts facts = ReadUname();

        rapidjson::StringBuffer buffer;
        Writer writer(buffer);
        bool ok = writer.StartObject();
        WriteString(writer, "version", ClientVersion());
        WriteString(writer, "update_version", UpdateVersion());
        WriteString(writer, "version_detail", clientDetail);
        WriteString(writer, "update_version_detail", updateDetail);
        WriteString(writer, "machine_name", machineName);
        WriteString(writer, "sysinfo", facts.release);
        WriteString(writer, "platform", facts.platform);
        writer.Key("ip_list");
        writer.StartArray();
        for (const std::string& ip : LocalIpList()) {
            writer.String(ip.data(), static_cast<rapidjson::SizeType>(ip.size()));
        }
        writer.EndArray();
        ok = writer.EndObject() && ok;
        // IsComplete holds only once the root object is closed, so a half-written document is
        // never handed out.
        if (!ok || !writer.IsComplete()) {
            return false;
        }
        // data is assigned only here, so a failure leaves the caller's string as it was, though
        // type is already set.
        data.assign(buffer.GetString(), buffer.GetSize());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string CLoginProtocol::VersionPrefixFor(unsigned pointerBits) {
    return pointerBits == 64 ? "lux64_" : "lux32_";
}

bool CLoginProtocol::GetClientVersionDetail(std::string& out) {
    // The runtime's file object takes open(2) flags: read-only is what "open for
    // reading" means here (the running executable cannot be opened for writing).
    olm::CFileCom exe(olm::CToolUtil::GetApplicationFilePath());
    exe.open(O_RDONLY);
    // Version "1.2.3" and a 1048576-byte executable give "lux64_1.2.3_1048576" in a 64-bit
    // program.
    out = VersionPrefix() + ClientVersion() + "_" +
          olm::CStringUtil::IntToString(static_cast<long>(exe.size()), nullptr, 10);
    return true;
}

bool CLoginProtocol::GetUpdateVersionDetail(std::string& out) {
    std::string updateFile;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetUpdateFilePath(updateFile);
    }
    const long long size = olm::CFileUtil::GetFileSize(updateFile);
    out = VersionPrefix() + UpdateVersion() + "_" +
          olm::CStringUtil::IntToString(static_cast<long>(size), nullptr, 10);
    return true;
}

bool CLoginProtocol::GetMachineName(std::string& out) {
    char buffer[kHostNameBuffer] = {};
    // One byte less than the buffer is offered, so the last byte stays zero and the name is
    // terminated even if gethostname truncates it without a terminator.
    if (gethostname(buffer, kHostNameBuffer - 1) == -1) {
        return false;
    }
    out = buffer;
    return true;
}
