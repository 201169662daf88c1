#include "hostutil/Update.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/Singleton.h"
#include "host/Config.h"
#include "hostutil/LinuxCgroup.h"
#include "hostutil/StopFlag.h"
#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/PlainMutexUtil.h"
#include "olm/ProcessUtil.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"

namespace {

// True when `path`, links resolved, is a file below `dir` (links resolved too).
bool LeadsInside(const std::string& path, const std::string& dir) {
    char* target = ::realpath(path.c_str(), nullptr);
    char* base = ::realpath(dir.c_str(), nullptr);
    const bool inside = target != nullptr && base != nullptr &&
                        std::string(target).rfind(std::string(base) + "/", 0) == 0;
    std::free(target);
    std::free(base);
    return inside;
}

const char* const kLogSource = "Update";
constexpr int kPolls = 15;
constexpr auto kPollPause = std::chrono::seconds(2);
constexpr std::size_t kVersionLimit = 104857600;
constexpr auto kKillPollStep = std::chrono::milliseconds(100);
constexpr int kTermPolls = 30; // 3 s for SIGTERM, then SIGKILL
constexpr int kKillPolls = 20; // 2 s more
const char* const kCgroupEnvForTest = "TARVO_UPDATER_CGROUP_PROCS_FOR_TEST";

// One RunUpdate at a time, and one IsUpdateRunning at a time: the two locks keep
// the updater process in order and guard no data of this file.
olm::CPlainMutexUtil& RunMutex() {
    static olm::CPlainMutexUtil mutex;
    return mutex;
}

olm::CPlainMutexUtil& RunningMutex() {
    static olm::CPlainMutexUtil mutex;
    return mutex;
}

// The updaters this process started and has not reaped yet, and the pause hook.
struct UpdaterState {
    olm::CPlainMutexUtil mutex;
    std::set<pid_t> children GUARDED_BY(mutex);
    CUpdate::PollPause pause GUARDED_BY(mutex);
    bool cgroupSet GUARDED_BY(mutex) = false;
    std::string cgroup GUARDED_BY(mutex); // when cgroupSet: the file used instead of the found one
    std::thread restart GUARDED_BY(mutex);
    bool restartAsked GUARDED_BY(mutex) = false;
    bool restartRunning GUARDED_BY(mutex) = false;

    // The session's teardown joins the restart; a process that ends without one
    // must not terminate in this destructor.
    ~UpdaterState() {
        olm::CPlainMutexLockUtil lock(&mutex);
        if (restart.joinable()) {
            restart.detach();
        }
    }
};

// A static object, not a leaked pointer: the module that holds it may be
// unloaded, and its memory must go with it.
UpdaterState& State() {
    static UpdaterState state;
    return state;
}

// Waits for the known pids one by one, not for any child, so other children of this process keep
// their exit status for whoever started them. ECHILD means there is nothing left to collect, and
// that entry is dropped as well.
void ReapChildren() {
    UpdaterState& state = State();
    olm::CPlainMutexLockUtil lock(&state.mutex);
    for (auto it = state.children.begin(); it != state.children.end();) {
        const pid_t done = ::waitpid(*it, nullptr, WNOHANG);
        if (done == *it || (done < 0 && errno == ECHILD)) {
            it = state.children.erase(it);
        } else {
            ++it;
        }
    }
}

// What makes a process the updater: its executable is the file of the update
// directory's updater (same device and inode, so a link to a versioned file and
// a directory reached through a link count), or the path it was started from,
// replaced on disk since.
struct UpdaterIdentity {
    std::string path; // the real update directory + "/" + name
    bool hasFile = false;
    dev_t device = 0;
    ino_t inode = 0;
};

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

UpdaterIdentity IdentityOf(const std::string& exe, const std::string& name) {
    UpdaterIdentity identity;
    const std::string::size_type slash = exe.rfind('/');
    identity.path = RealPath(exe.substr(0, slash)) + "/" + name;
    struct stat info {};
    if (::stat(identity.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        identity.hasFile = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    return identity;
}

// Refuses a name with a slash, "." and "..", so that the joined path stays inside the update
// directory. The bare name is handed out too, for the search in the process list.
bool UpdaterExe(std::string& exe, std::string& name) {
    std::string dir;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (!CUpdate::GetUpdateDirPath(dir) || config == nullptr || !config->GetUpdateName(name) ||
        name.find('/') != std::string::npos || name == "." || name == "..") {
        return false;
    }
    exe = dir + "/" + name;
    return true;
}

bool RunsUpdater(pid_t pid, const UpdaterIdentity& updater) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat info {};
    if (updater.hasFile && ::stat(link.c_str(), &info) == 0 && info.st_dev == updater.device &&
        info.st_ino == updater.inode) {
        return true;
    }
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), &target[0], target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return false;
    }
    target.resize(static_cast<std::size_t>(length));
    static const std::string kDeleted = " (deleted)";
    if (olm::CStringUtil::stringEndWith(target, kDeleted, false)) {
        target.resize(target.size() - kDeleted.size());
    }
    return target == updater.path;
}

// The processes of the updater's name whose executable is the updater itself.
std::vector<pid_t> UpdaterPids() {
    ReapChildren();
    std::vector<pid_t> pids;
    std::string exe, name;
    olm::IProcessUtil* processes = olm::GetProcessUtil();
    if (!UpdaterExe(exe, name) || processes == nullptr) {
        return pids;
    }
    const UpdaterIdentity updater = IdentityOf(exe, name);
    const pid_t self = ::getpid();
    // No limit on the count: same-named processes elsewhere must not hide ours.
    for (int64_t id : processes->GetProcessIdsByName(name, 0, 0)) {
        const auto pid = static_cast<pid_t>(id);
        if (pid > 0 && pid != self && RunsUpdater(pid, updater)) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// Polls until none of `pids` runs the updater any more; false when the stop flag
// ended the wait or `polls` ran out with some left (they are then in `pids`).
bool WaitUntilGone(std::vector<pid_t>& pids, const UpdaterIdentity& updater, int polls) {
    for (int i = 0;; ++i) {
        ReapChildren();
        std::vector<pid_t> left;
        for (pid_t pid : pids) {
            if (RunsUpdater(pid, updater)) {
                left.push_back(pid);
            }
        }
        pids.swap(left);
        if (pids.empty()) {
            return true;
        }
        if (i >= polls || !CStopFlag::PauseUnlessRaised(kKillPollStep)) {
            return false;
        }
    }
}

void Signal(const std::vector<pid_t>& pids, const UpdaterIdentity& updater, int signal) {
    for (pid_t pid : pids) {
        if (RunsUpdater(pid, updater)) { // checked again right before the signal
            ::kill(pid, signal);
        }
    }
}

// The hook is copied under the lock and called after its release, so a long pause does not block
// other users of the state.
bool Pause() {
    CUpdate::PollPause pause;
    {
        UpdaterState& state = State();
        olm::CPlainMutexLockUtil lock(&state.mutex);
        pause = state.pause;
    }
    return pause ? pause() : CStopFlag::PauseUnlessRaised(kPollPause);
}

std::string CgroupPath() {
    {
        UpdaterState& state = State();
        olm::CPlainMutexLockUtil lock(&state.mutex);
        if (state.cgroupSet) {
            return state.cgroup;
        }
    }
    // Tests of the whole host point it at a file of theirs; the service never sets it.
    if (const char* forTest = ::secure_getenv(kCgroupEnvForTest)) {
        return forTest;
    }
    std::string cgroup;
    if (!CLinuxCgroup::GetCgroupPath(cgroup)) {
        cgroup.clear();
    }
    return cgroup;
}

// Replaces an updater only if IsUpdateRunning reports one; when none was running, this path starts
// none.
void RestartNow() {
    if (CStopFlag::IsRaised() || !CUpdate::IsUpdateRunning()) {
        return;
    }
    // Logging is enough here, because RunUpdate tries the kill again and does not start anything
    // while an old updater remains.
    if (!CUpdate::KillUpdate()) {
        OLM_LOG(2, kLogSource, "KillUpdateProcess Fail");
    }
    if (!CUpdate::RunUpdate()) {
        OLM_LOG(2, kLogSource, "CRunUpdate::Run Fail");
    }
}

} // namespace

bool CUpdate::GetUpdateDirPath(std::string& dir) {
    dir = olm::CToolUtil::GetAbsolutePath(olm::CToolUtil::GetApplicationDirPath() +
                                          "/../../tarvo_update");
    return !dir.empty();
}

bool CUpdate::KillUpdate() {
    std::string exe, name;
    std::vector<pid_t> pids = UpdaterPids();
    if (pids.empty() || !UpdaterExe(exe, name)) {
        return true;
    }
    const UpdaterIdentity updater = IdentityOf(exe, name);
    Signal(pids, updater, SIGTERM);
    if (WaitUntilGone(pids, updater, kTermPolls)) {
        return true;
    }
    if (CStopFlag::IsRaised()) {
        return false;
    }
    Signal(pids, updater, SIGKILL);
    return WaitUntilGone(pids, updater, kKillPolls);
}

bool CUpdate::IsUpdateRunning() {
    olm::CPlainMutexLockUtil lock(&RunningMutex());
    const std::vector<pid_t> pids = UpdaterPids();
    if (pids.empty()) {
        return false;
    }
    if (pids.size() == 1) {
        return true;
    }
    OLM_LOG(2, kLogSource, "UpdateProcess Count > 1");
    if (KillUpdate()) {
        return false;
    }
    OLM_LOG(2, kLogSource, "KillUpdateProcess Fail");
    return true;
}

bool CUpdate::RunUpdate() {
    olm::CPlainMutexLockUtil lock(&RunMutex());
    std::string dir, exe, name;
    if (CStopFlag::IsRaised() || !GetUpdateDirPath(dir) || !UpdaterExe(exe, name)) {
        return false;
    }
    // A link to a regular file (a versioned updater) is started too, when the file
    // it leads to lies inside the update directory: it is made executable and run
    // as the host's user, so a link may not lead anywhere else on the machine.
    struct stat info {};
    if (!olm::CFileUtil::IsFile(exe) || ::stat(exe.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        OLM_LOG(2, kLogSource, "IsFile Fail : %s", olm::CStringUtil::EscapeForLog(exe).c_str());
        return false;
    }
    if (!LeadsInside(exe, dir)) {
        OLM_LOG(2, kLogSource, "updater %s leads outside %s, refused",
                olm::CStringUtil::EscapeForLog(exe).c_str(),
                olm::CStringUtil::EscapeForLog(dir).c_str());
        return false;
    }
    if (!KillUpdate()) {
        OLM_LOG(2, kLogSource, "KillUpdateProcess Fail");
        return false;
    }
    const std::string pidFile = dir + "/pid.txt";
    const std::string versionFile = dir + "/cur_version.txt";
    for (const std::string& marker : {pidFile, versionFile}) {
        if (olm::CFileUtil::IsFile(marker) && !olm::CFileUtil::RemoveFile(marker)) {
            OLM_LOG(2, kLogSource, "RemoveFile Fail : %s", marker.c_str());
        }
    }
    if (::chmod(exe.c_str(), 0700) != 0) {
        OLM_LOG(4, kLogSource, "chmod:[%s] failed E[%d]", exe.c_str(), errno);
    }
    const std::string cgroup = CgroupPath();
    long child = 0;
    if (!olm::CToolUtil::StartProcess(exe, dir, {}, &child, cgroup)) {
        OLM_LOG(2, kLogSource, "StartProcess Update Fail");
        return false;
    }
    {
        UpdaterState& state = State();
        olm::CPlainMutexLockUtil stateLock(&state.mutex);
        state.children.insert(static_cast<pid_t>(child));
    }
    for (int poll = 0; poll < kPolls; ++poll) {
        if (!Pause()) {
            return false;
        }
        if (!UpdaterPids().empty() && olm::CFileUtil::IsFile(pidFile) &&
            olm::CFileUtil::IsFile(versionFile)) {
            const std::string version = olm::CFileUtil::ReadFullFile(versionFile, kVersionLimit);
            OLM_LOG(4, kLogSource, "RunUpdate Success Version : %s",
                    olm::CStringUtil::EscapeForLog(version).c_str());
            return true;
        }
    }
    return false;
}

void CUpdate::RestartInBackground() {
    UpdaterState& state = State();
    olm::CPlainMutexLockUtil lock(&state.mutex);
    // Tested under the mutex that JoinBackgroundRestart also takes: while the flag stays raised,
    // no new thread can appear after that join has taken the old one.
    if (CStopFlag::IsRaised()) {
        return;
    }
    state.restartAsked = true;
    if (state.restartRunning) {
        return;
    }
    if (state.restart.joinable()) {
        state.restart.join(); // finished: it cleared restartRunning under this lock
    }
    state.restartRunning = true;
    try {
        state.restart = std::thread([] {
            UpdaterState& s = State();
            for (;;) {
                {
                    olm::CPlainMutexLockUtil threadLock(&s.mutex);
                    // The request is tested and restartRunning cleared under one lock. A new
                    // request is therefore either seen here or finds restartRunning false and
                    // starts a new thread; none is lost in between.
                    if (!s.restartAsked || CStopFlag::IsRaised()) {
                        s.restartRunning = false;
                        return;
                    }
                    s.restartAsked = false;
                }
                RestartNow();
            }
        });
    } catch (const std::exception&) {
        // Without a thread nobody else would reset this, and later requests would be merged into a
        // restart that does not exist.
        state.restartRunning = false;
    }
}

void CUpdate::JoinBackgroundRestart() {
    std::thread restart;
    {
        UpdaterState& state = State();
        olm::CPlainMutexLockUtil lock(&state.mutex);
        // Taken out under the lock but joined after its release, since the thread needs the same
        // mutex to finish.
        restart.swap(state.restart);
    }
    if (restart.joinable()) {
        restart.join();
    }
}

void CUpdate::SetPollPauseForTest(PollPause pause) {
    UpdaterState& state = State();
    olm::CPlainMutexLockUtil lock(&state.mutex);
    state.pause = std::move(pause);
}

void CUpdate::SetCgroupPathForTest(const std::string* path) {
    UpdaterState& state = State();
    olm::CPlainMutexLockUtil lock(&state.mutex);
    state.cgroupSet = path != nullptr;
    state.cgroup = path != nullptr ? *path : std::string();
}
