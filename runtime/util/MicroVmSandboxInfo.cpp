/*
 * Reads the sandbox id from a small text file and returns it trimmed, or an empty string when the
 * file is missing or unreadable.
 */
#include "olm/MicroVmSandboxInfo.h"

#include "olm/FileUtil.h"
#include "olm/StringUtil.h"

namespace olm {

std::string CMicroVmSandboxInfo::GetSandboxId() {
    static const char* const SANDBOX_ID_PATH = "/run/sandbox/.SANDBOX_ID";
    return GetSandboxIdFrom(SANDBOX_ID_PATH);
}

std::string CMicroVmSandboxInfo::GetSandboxIdFrom(const std::string& path) {
    if (!CFileUtil::IsFile(path)) {
        return std::string();
    }
    // At most 4096 bytes are read; the call overwrites length with the count read, and text mode
    // cuts at the first NUL.
    long length = 4096;
    std::string content;
    if (!CFileUtil::ReadOffsetFile(path, 0, length, content, true)) {
        return std::string();
    }
    return CStringUtil::stringTrimmed(content);
}

} // namespace olm
