/*
 * Finds processes by name through /proc and ends them. Every query lists the numeric entries of
 * /proc and tests each pid with IsLiveProcessNamed. Killing takes one snapshot of matching pids,
 * sends SIGTERM, polls, and sends SIGKILL to those that remain. Nothing is cached, so a process
 * may vanish between two reads; failed reads therefore count as gone or as an empty name.
 */
#include "LinuxProcessUtil.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "olm/FileUtil.h"
#include "olm/ToolUtil.h"

namespace olm {
namespace {

constexpr int kTermPolls = 30;
constexpr int kKillPolls = 20;
constexpr unsigned kPollMs = 100;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::vector<pid_t> AllPids() {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        return pids;
    }
    while (dirent* entry = ::readdir(proc.get())) {
        const char* name = entry->d_name;
        bool digits = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
            digits = digits && *c >= '0' && *c <= '9';
        }
        if (digits) {
            pids.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
        }
    }
    return pids;
}

std::string ProcFile(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// A failed read means the process has gone. In "7 (a) b) S 1" the last ')' precedes " S", so the
// state letter is two characters after it.
bool IsZombieOrGone(pid_t pid) {
    std::string stat;
    if (!CFileUtil::ReadFullFile(ProcFile(pid, "stat"), stat, 4096)) {
        return true;
    }
    // The state letter follows the last ')' (the command name may hold parentheses).
    std::string::size_type paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) {
        return true;
    }
    char state = stat[paren + 2];
    return state == 'Z' || state == 'X';
}

std::string CommOf(pid_t pid) {
    std::string comm;
    CFileUtil::ReadFullFile(ProcFile(pid, "comm"), comm, 256);
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

// The link gives the full path, whereas the kernel cuts comm to 15 characters, so longer names can
// match only here. Returns an empty string when the link cannot be read.
std::string ExeBaseNameOf(pid_t pid) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(ProcFile(pid, "exe").c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return std::string();
    }
    // readlink does not terminate the buffer; its return value gives the length.
    std::string exe(buffer, static_cast<std::size_t>(n));
    // Linux appends this suffix once the executable has been unlinked, for instance by an upgrade
    // while the process runs.
    static const std::string kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        exe.resize(exe.size() - kDeleted.size());
    }
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, which keeps the whole string.
    return exe.substr(exe.rfind('/') + 1);
}

} // namespace

bool CLinuxProcessUtil::IsLiveProcessNamed(pid_t pid, const std::string& name) {
    if (IsZombieOrGone(pid)) {
        return false;
    }
    return CommOf(pid) == name || ExeBaseNameOf(pid) == name;
}

bool CLinuxProcessUtil::IsProcessExist(const std::string& name, int flag) {
    return !GetProcessIdsByName(name, 1, flag).empty();
}

std::vector<int64_t> CLinuxProcessUtil::GetProcessIdsByName(const std::string& name, int max,
                                                            int /*flag*/) {
    std::vector<int64_t> ids;
    // An unreadable comm or exe yields an empty string, so an empty name would match unrelated
    // processes.
    if (name.empty()) {
        return ids;
    }
    for (pid_t pid : AllPids()) {
        if (max > 0 && ids.size() >= static_cast<std::size_t>(max)) {
            break;
        }
        if (IsLiveProcessNamed(pid, name)) {
            ids.push_back(static_cast<int64_t>(pid));
        }
    }
    return ids;
}

std::vector<pid_t> CLinuxProcessUtil::OthersNamed(const std::string& name) {
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    for (pid_t pid : AllPids()) {
        if (pid != self && IsLiveProcessNamed(pid, name)) {
            pids.push_back(pid);
        }
    }
    return pids;
}

std::vector<pid_t> CLinuxProcessUtil::WaitUntilGone(std::vector<pid_t> pids,
                                                    const std::string& name, int polls) {
    // Checks polls + 1 times but sleeps only between checks: 30 polls give 31 checks and about 3
    // s. Matching the name again treats a pid reused by another program as gone.
    for (int i = 0; i <= polls; ++i) {
        std::vector<pid_t> left;
        for (pid_t pid : pids) {
            if (IsLiveProcessNamed(pid, name)) {
                left.push_back(pid);
            }
        }
        pids.swap(left);
        if (pids.empty() || i == polls) {
            break;
        }
        CToolUtil::msleep(kPollMs);
    }
    return pids;
}

bool CLinuxProcessUtil::KillProcessByName(const std::string& name, int /*flag*/) {
    // An empty name would match processes whose exe link cannot be read, and they would be
    // signalled.
    if (name.empty()) {
        return false;
    }
    std::vector<pid_t> targets = OthersNamed(name);
    for (pid_t pid : targets) {
        ::kill(pid, SIGTERM);
    }
    // Only pids that still carry the name come back, so SIGKILL does not go to those seen to have
    // exited.
    std::vector<pid_t> stubborn = WaitUntilGone(targets, name, kTermPolls);
    for (pid_t pid : stubborn) {
        ::kill(pid, SIGKILL);
    }
    return WaitUntilGone(stubborn, name, kKillPolls).empty();
}

} // namespace olm
