// The identity files "ud" and "ui_ud" in the global configuration directory.
#include "identity/IdentityFiles.h"

#include <string>
#include <vector>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "identity/VerifyUuid.h"
#include "olm/AlgorithmUtil.h"
#include "olm/DirUtil.h"
#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"

namespace {

const char* const kLogSource = "VerifyUuid";
constexpr std::size_t kUdReadLimit = 104857600;
constexpr std::size_t kUiUdReadLimit = 1024;
constexpr mode_t kIdentityFileMode = 0600;

// Only builds the path; creating the directory is left to GetAndMakeGlobalcfgDir.
std::string GlobalcfgDirPath() {
    return olm::CToolUtil::GetAbsolutePath(olm::CToolUtil::GetApplicationDirPath() +
                                           "/../../globalcfg");
}

// "ui_ud" is keyed with the default key plus one NUL; the cipher takes the first
// 32 bytes, so files written with the bare key read back.
std::string UiUdKey() {
    return CNetWorkConfig::CurrentDefaultKey() + std::string(1, '\0');
}

// Both identity files are written through here, so they share the atomic write and mode 0600,
// which gives access to the owner alone.
bool WriteIdentityFile(const std::string& path, const std::string& text) {
    return olm::CFileUtil::WriteFileAtomic(path, text, kIdentityFileMode);
}

// The "ud" step: store a custom uuid or remove it. `dir` is not empty.
void StoreUdFile(const std::string& dir, const std::string& received, const std::string& biosUuid,
                 const std::string& customUuid) {
    const std::string udPath = dir + "/ud";
    if (received == biosUuid) {
        OLM_LOG(4, kLogSource, "Currentuid Ret : %s",
                olm::CStringUtil::EscapeForLog(received).c_str());
        olm::CFileUtil::RemoveFile(udPath);
        return;
    }
    if (received == customUuid) {
        OLM_LOG(4, kLogSource, "Currentuid : %s", olm::CStringUtil::EscapeForLog(received).c_str());
        return;
    }
    OLM_LOG(4, kLogSource, "Currentuid Ret Not : %s SendCustomUuid : %s biosUuid : %s",
            olm::CStringUtil::EscapeForLog(received).c_str(),
            olm::CStringUtil::EscapeForLog(customUuid).c_str(),
            olm::CStringUtil::EscapeForLog(biosUuid).c_str());
    olm::Bytes encrypted;
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    if (cipher == nullptr ||
        !cipher->AesEncrypt(olm::CStringUtil::str2vec(received),
                            olm::CStringUtil::str2vec(CNetWorkConfig::CurrentDefaultKey()),
                            encrypted) ||
        encrypted.empty()) {
        OLM_LOG(2, kLogSource, "aesEncrypt Fail");
        return;
    }
    if (!WriteIdentityFile(udPath, olm::CAlgorithmUtil::toBase64(encrypted))) {
        OLM_LOG(2, kLogSource, "WriteNewFile uuid Fail");
        olm::CFileUtil::RemoveFile(udPath);
    }
}

} // namespace

// An empty result means that the directory neither exists nor could be made; callers test for it
// before they add a file name.
std::string GetAndMakeGlobalcfgDir() {
    const std::string dir = GlobalcfgDirPath();
    if (!olm::CDirUtil::IsDir(dir) && !olm::CDirUtil::MakeDirPath(dir)) {
        OLM_LOG(2, kLogSource, "MakeDirPath Fail : %s", dir.c_str());
        return std::string();
    }
    return dir;
}

std::string ReadUuidFromUdFile() {
    const std::string dir = GetAndMakeGlobalcfgDir();
    if (dir.empty()) {
        return std::string();
    }
    const std::string path = dir + "/ud";
    if (!olm::CFileUtil::IsExists(path)) {
        return std::string();
    }
    std::string text;
    if (!olm::CFileUtil::ReadFullFile(path, text, kUdReadLimit) || text.empty()) {
        const std::string why = olm::CFileUtil::WhyUnreadable(path);
        OLM_LOG(2, kLogSource, "ReadUuidFile Fail : %s%s%s", path.c_str(), why.empty() ? "" : ": ",
                why.c_str());
        return std::string();
    }
    const std::string decoded = olm::CAlgorithmUtil::fromBase64(text);
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    std::string uuid;
    if (decoded.empty() || cipher == nullptr ||
        !cipher->AesDecryptString(olm::CStringUtil::str2vec(decoded),
                                  CNetWorkConfig::CurrentDefaultKey(), uuid)) {
        return std::string();
    }
    return uuid;
}

// Opens the content of "ui_ud": Base64, then AES, then text of the form uuid, "##", length.
// "abc##3" gives "abc". Exactly two parts are required, so a uuid that itself contains "##" is
// refused.
bool DecryptUuid(const std::string& content, std::string& uuid) {
    uuid.clear();
    const std::string decoded = olm::CAlgorithmUtil::fromBase64(content);
    std::string plain;
    if (decoded.empty() || !olm::CAlgorithmUtil::xxAesDecrypt(UiUdKey(), decoded, plain) ||
        plain.empty()) {
        return false;
    }
    const std::vector<std::string> parts = olm::CStringUtil::stringSplit(plain, "##", false);
    if (parts.size() != 2) {
        return false;
    }
    uuid = parts[0];
    return !uuid.empty();
}

std::string CVerifyUuid::ReadUuidFile() {
    // Reading never creates the directory.
    const std::string path = GlobalcfgDirPath() + "/ui_ud";
    const std::string content = olm::CFileUtil::ReadFullFile(path, kUiUdReadLimit);
    if (content.empty() && olm::CFileUtil::IsExists(path)) {
        const std::string why = olm::CFileUtil::WhyUnreadable(path);
        OLM_LOG(3, kLogSource, "ui_ud not read: %s%s%s", path.c_str(), why.empty() ? "" : ": ",
                why.c_str());
    }
    std::string uuid;
    if (content.empty() || !DecryptUuid(content, uuid)) {
        return std::string();
    }
    return uuid;
}

// Updates the two files independently: "ud" depends on how the received uuid compares with the
// known ones, whereas "ui_ud" is written anew for each non-empty uuid. A failure with the first
// does not stop the second.
void CVerifyUuid::StoreUuidFiles(const std::string& received, const std::string& biosUuid,
                                 const std::string& customUuid) {
    const std::string dir = GetAndMakeGlobalcfgDir();
    if (dir.empty() || received.empty()) {
        // Never "/ud" and "/ui_ud" at the root.
        return;
    }
    StoreUdFile(dir, received, biosUuid, customUuid);

    // The number is the uuid's size in bytes: "abc-1" becomes "abc-1##5", the form that
    // DecryptUuid splits again.
    const std::string plain =
        received + "##" +
        olm::CStringUtil::IntToString(static_cast<long>(received.size()), nullptr, 10);
    std::string encrypted;
    if (!olm::CAlgorithmUtil::xxAesEncrypt(CNetWorkConfig::CurrentDefaultKey(), plain, encrypted) ||
        encrypted.empty()) {
        return;
    }
    // A failure here is only logged; unlike "ud", the file is not removed afterwards.
    if (!WriteIdentityFile(dir + "/ui_ud", olm::CAlgorithmUtil::toBase64(encrypted))) {
        OLM_LOG(2, kLogSource, "Write ui_uuid Fail");
    }
}
