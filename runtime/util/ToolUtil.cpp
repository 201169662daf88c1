/*
 * Supplies process-level helpers for Linux: byte order, the program's own location, path
 * normalising, launching a program and sleeping. The application directory is an override kept
 * under a mutex or, without one, the folder of the running executable. StartProcess builds a full
 * plan, forks, and lets the child adjust its signals, descriptors, cgroup and working directory
 * before execv. A close-on-exec pipe tells the parent how that went: an errno means failure, end
 * of file means the new program has taken over.
 */
#include "olm/ToolUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "olm/MutexUtil.h"
#include "olm/UniqueFd.h"

namespace olm {
namespace {

CMutexUtil g_appDirMutex;
// Empty means no override is set, and the directory is then worked out from the executable's path.
std::string g_appDirOverride GUARDED_BY(g_appDirMutex);

std::string ReadExeLink() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

// Everything the child needs is prepared before fork: after fork only
// async-signal-safe calls are allowed (the parent may have other threads).
struct ChildPlan {
    std::string path;
    std::string workDir;
    std::string cgroupProcs;
    std::vector<std::string> argStore;
    std::vector<char*> argv;
    int maxFd = 1024;
};

// Digits come out lowest first and are then copied back in reverse: 407 is stored as 7, 0, 4 and
// written as "407" plus a newline. It runs after fork, hence no allocation or stdio. The value
// must not be negative, and `size` must be at least 2 for the newline and terminator.
void FormatDecimal(long value, char* out, std::size_t size) {
    char reversed[32];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof(reversed));
    std::size_t i = 0;
    while (n > 0 && i + 2 < size) {
        out[i++] = reversed[--n];
    }
    out[i++] = '\n';
    out[i] = '\0';
}

void JoinCgroup(const std::string& procsPath) {
    int fd = ::open(procsPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char text[32];
    FormatDecimal(static_cast<long>(::getpid()), text, sizeof(text));
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
    ::close(fd);
}

// Marks every inherited descriptor above 2 close-on-exec, so the error pipe stays
// usable until execv succeeds and nothing else reaches the new program.
void CloseInheritedOnExec(int maxFd) {
    // One call covers the whole range; where the kernel refuses it, the loop below marks
    // descriptors one at a time up to maxFd.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = 3; fd < maxFd; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

[[noreturn]] void ReportAndExit(int errorPipe, int error) {
    ssize_t ignored = ::write(errorPipe, &error, sizeof(error));
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan, int errorPipe) {
    // A blocked signal mask and an ignored SIGPIPE both survive execv, so they are reset here or
    // the new program would inherit them.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    CloseInheritedOnExec(plan.maxFd);
    // Joining before chdir means a relative cgroup path still resolves from the caller's
    // directory, and joining before execv means the program starts inside the group.
    if (!plan.cgroupProcs.empty()) {
        JoinCgroup(plan.cgroupProcs); // best effort: the program runs either way
    }
    if (!plan.workDir.empty() && ::chdir(plan.workDir.c_str()) != 0) {
        ReportAndExit(errorPipe, errno);
    }
    ::execv(plan.path.c_str(), plan.argv.data());
    ReportAndExit(errorPipe, errno);
}

ChildPlan MakePlan(const std::string& path, const std::string& workDir,
                   const std::vector<std::string>& args, const std::string& cgroupProcsPath) {
    ChildPlan plan;
    // A relative program path is taken from the caller's directory, not workDir.
    plan.path = path.front() == '/' ? path : CToolUtil::GetAbsolutePath(path);
    plan.workDir = workDir;
    plan.cgroupProcs = cgroupProcsPath;
    // argv[0] has to be the program: path "/bin/ls" with args {"-l"} becomes {"/bin/ls", "-l"},
    // while args already starting with the path are kept as they are.
    if (args.empty() || args.front() != path) {
        plan.argStore.push_back(path);
    }
    plan.argStore.insert(plan.argStore.end(), args.begin(), args.end());
    // The pointers refer into argStore, so they are taken only once it is complete; adding to it
    // later, or copying the plan, would leave argv pointing at the wrong strings.
    for (std::string& arg : plan.argStore) {
        plan.argv.push_back(arg.data());
    }
    plan.argv.push_back(nullptr);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The cap of 1048576 bounds the fallback loop in CloseInheritedOnExec when the limit is
        // huge.
        plan.maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    return plan;
}

// 0 when the child reached execv, else the errno it reported.
int WaitForExec(int readEnd) {
    int error = 0;
    while (true) {
        ssize_t n = ::read(readEnd, &error, sizeof(error));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A reported errno of 0 is turned into EIO so that a failure report can't be read as
        // success.
        return n == static_cast<ssize_t>(sizeof(error)) ? (error != 0 ? error : EIO) : 0;
    }
}

} // namespace

uint32_t CToolUtil::ToBigEndisn(uint32_t value) {
    return htonl(value);
}

uint32_t CToolUtil::FromBigEndian(uint32_t value) {
    return ntohl(value);
}

std::string CToolUtil::GetApplicationDirPath() {
    {
        CMutexLockUtil lock(&g_appDirMutex);
        if (!g_appDirOverride.empty()) {
            return g_appDirOverride;
        }
    }
    std::string exe = GetApplicationFilePath();
    std::string::size_type slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    // "/opt/app/bin/agent" gives "/opt/app/bin", and "/init" gives "/" rather than an empty
    // string.
    return slash == 0 ? "/" : exe.substr(0, slash);
}

void CToolUtil::SetApplicationDirPath(const std::string& dir) {
    // An empty `dir` removes the override. A relative one is fixed against the current directory
    // now, so a later chdir doesn't move it.
    std::string absolute = dir.empty() ? std::string() : GetAbsolutePath(dir);
    CMutexLockUtil lock(&g_appDirMutex);
    g_appDirOverride = absolute;
}

std::string CToolUtil::GetApplicationFilePath() {
    return ReadExeLink();
}

// Works on the text alone: symbolic links aren't followed and the path need not exist.
// "/opt/app/bin/../../globalcfg" becomes "/opt/globalcfg", and a ".." at the root is dropped.
std::string CToolUtil::GetAbsolutePath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    std::string full = path.front() == '/' ? path : CurrentDirectory() + "/" + path;
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= full.size()) {
        std::string::size_type end = full.find('/', start);
        if (end == std::string::npos) {
            end = full.size();
        }
        std::string part = full.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts) {
        result += "/" + part;
    }
    return result.empty() ? "/" : result;
}

bool CToolUtil::IsX64System() {
    struct utsname name {};
    return ::uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0;
}

bool CToolUtil::StartProcess(const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& args, long* pid,
                             const std::string& cgroupProcsPath) {
    if (path.empty()) {
        return false;
    }
    ChildPlan plan = MakePlan(path, workDir, args, cgroupProcsPath);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    CUniqueFd readEnd(ends[0]);
    CUniqueFd writeEnd(ends[1]);
    pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        RunChild(plan, writeEnd.get());
    }
    // The parent must close its own write end first; otherwise the read below would never see end
    // of file after a successful execv.
    writeEnd.reset();
    if (WaitForExec(readEnd.get()) != 0) {
        // The child never became the program; reap it here, nobody else knows it.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    // The running child is not waited for here, so reaping it is left to the caller.
    if (pid != nullptr) {
        *pid = static_cast<long>(child);
    }
    return true;
}

void CToolUtil::msleep(unsigned int ms) {
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(ms / 1000);
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the unslept time back in `left`, so a
    // signal doesn't lengthen or shorten the total.
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void CToolUtil::sleep(unsigned int seconds) {
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(seconds);
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace olm
