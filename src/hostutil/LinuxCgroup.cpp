#include "hostutil/LinuxCgroup.h"

#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"

namespace {

const char* const kSource = "LinuxCgroup";
const char* const kMounts = "/proc/mounts";
constexpr std::size_t kMountsLimit = 65536;

// Zero-based positions in a line such as "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0", which
// splits into six fields.
enum MountField { kMountPoint = 1, kFsType = 2, kOptions = 3, kFieldCount = 6 };

// Compares whole options after a cheap substring test: "rw,cpu,cpuacct" matches by its second
// item, while "rw,cpuset" passes the first test but has no item equal to "cpu".
bool HasCpuOption(const std::string& options) {
    if (!olm::CStringUtil::stringContains(options, "cpu")) {
        return false;
    }
    for (const std::string& option : olm::CStringUtil::stringSplit(options, ",", false)) {
        if (option == "cpu") {
            return true;
        }
    }
    return false;
}

} // namespace

bool CLinuxCgroup::GetCgroupPath(std::string& path) {
    return GetCgroupPathFrom(kMounts, path);
}

bool CLinuxCgroup::GetCgroupPathFrom(const std::string& mountsFile, std::string& path) {
    path.clear();
    std::vector<std::string> lines;
    if (!olm::CFileUtil::ReadFileLineToList(mountsFile, lines, kMountsLimit)) {
        OLM_LOG(4, kSource, "get mounts failed");
        return false;
    }
    return ParseMountLines(lines, path);
}

bool CLinuxCgroup::ParseMountLines(const std::vector<std::string>& lines, std::string& path) {
    // Start empty: a caller's leftover text must not turn into a result.
    path.clear();
    for (const std::string& raw : lines) {
        std::string line = olm::CStringUtil::stringTrimmed(raw);
        std::vector<std::string> fields = olm::CStringUtil::stringSplit(line, " ", false);
        if (fields.size() != kFieldCount) {
            OLM_LOG(4, kSource, "can not analysis mount info :[%s]",
                    olm::CStringUtil::EscapeForLog(line).c_str());
            return false;
        }
        if (fields[kFsType] == "cgroup" && HasCpuOption(fields[kOptions])) {
            path = fields[kMountPoint]; // the last match wins
        }
    }
    if (path.empty()) {
        return false;
    }
    path += "/cgroup.procs";
    return true;
}
