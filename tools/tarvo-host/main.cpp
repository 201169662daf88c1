// tarvo-host: provides the host services, loads the network module and runs it
// until SIGINT or SIGTERM.
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ConfigWatch.h"
#include "HostOptions.h"
#include "HostServices.h"
#include "HostTimers.h"
#include "InstanceLock.h"
#include "MetricsWriter.h"
#include "ModuleLoader.h"
#include "host/MsgTransmitProxy.h"
#include "olm/DirUtil.h"
#include "olm/HttpInstance.h"
#include "olm/LogMessage.h"
#include "olm/ProgramInfo.h"
#include "olm/ToolUtil.h"

namespace {

// The clear line of a failed start is the last on stderr: with --foreground
// after the mirrored log, otherwise alone.
int Fail(const std::string& line) {
    OLM_LOG(2, "Host", "start failed: %s", line.c_str());
    olm::CLogMessage::GetInstance().EndStderrWith("tarvo-host: " + line + "\n");
    return 1;
}

std::string DefaultModulePath() {
    char exe[PATH_MAX] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return "libtarvoNetWork.so";
    }
    std::string path(exe, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "libtarvoNetWork.so";
}

bool ResolveAppDir(const std::string& given, std::string& out) {
    char resolved[PATH_MAX] = {0};
    struct stat st {};
    if (::realpath(given.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return false;
    }
    out = resolved;
    return true;
}

// SIGINT and SIGTERM are taken through a signalfd; they are blocked before any
// thread starts so every thread inherits the mask.
int BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return -1;
    }
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// True when the signal wait is over: a stop signal came or the descriptor failed.
bool TakeStopSignal(int signalFd) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(signalFd, &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) {
        OLM_LOG(4, "Host", "signal %u, stopping", info.ssi_signo);
        return true;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
        OLM_LOG(2, "Host", "signal wait failed, stopping");
        return true;
    }
    return false;
}

void OnConfigDirChanged(CConfigWatch& watch, CHostTimers& timers) {
    const bool watching = watch.Drain();
    timers.CheckConfig();
    if (!watching) {
        OLM_LOG(3, "Host", "conf directory watch lost, agent_config is polled");
        timers.StartConfigPoll();
    }
}

// Sleeps until a stop signal; meanwhile a change in the conf directory has
// agent_config checked, so the host does not wake to look for one.
void WaitForStopSignal(int signalFd, CConfigWatch& watch, CHostTimers& timers) {
    while (true) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        const nfds_t count = watch.fd() >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            OLM_LOG(2, "Host", "signal wait failed, stopping");
            return;
        }
        if (fds[0].revents != 0 && TakeStopSignal(signalFd)) {
            return;
        }
        if (count == 2 && fds[1].revents != 0) {
            OnConfigDirChanged(watch, timers);
        }
    }
}

bool SetUpLog(const std::string& appDir, const HostOptions& options) {
    olm::CLogMessage& log = olm::CLogMessage::GetInstance();
    log.SetLevel(options.logLevel);
    return log.SetLogFile(appDir + "/log/network.log");
}

// log/ and run/ are the host's own; the second host on a directory stops here,
// before it writes the log or loads the module.
bool TakeAppDir(const std::string& appDir, CInstanceLock& lock, std::string& error) {
    for (const char* name : {"/log", "/run"}) {
        if (!olm::CDirUtil::PreparePrivateDir(appDir + name, error)) {
            return false;
        }
    }
    pid_t holder = 0;
    switch (lock.Acquire(appDir + "/run", holder, error)) {
    case CInstanceLock::kTaken:
        return true;
    case CInstanceLock::kHeldByOther:
        error = holder > 0 ? "another tarvo-host, pid " + std::to_string(holder) +
                                 ", is running with --app-dir " + appDir
                           : "another tarvo-host is running with --app-dir " + appDir;
        return false;
    case CInstanceLock::kFailed:
        break;
    }
    return false;
}

int RunHost(const HostOptions& options, int signalFd) {
    // With --foreground the log is mirrored to stderr from the first line on.
    olm::CLogMessage::GetInstance().SetStderr(options.foreground);
    std::string appDir;
    if (!ResolveAppDir(options.appDir, appDir)) {
        return Fail("application directory not found: " + options.appDir);
    }
    olm::CToolUtil::SetApplicationDirPath(appDir);
    std::string error;
    CInstanceLock instanceLock;
    if (!TakeAppDir(appDir, instanceLock, error)) {
        return Fail(error);
    }
    if (!SetUpLog(appDir, options)) {
        return Fail("cannot write the log " + appDir + "/log/network.log");
    }
    olm::SetHttpCertFilePath(appDir + "/conf/root.crt");
    const std::string modulePath =
        options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
    OLM_LOG(4, "Host", "tarvo-host starting, app dir %s, module %s", appDir.c_str(),
            modulePath.c_str());

    CHostServices services;
    CHostTimers timers(appDir);
    // Before the first read of agent_config: a write from here on counts as a change.
    timers.TakeConfigBaseline();
    services.Start(appDir);
    CModuleLoader module;
    if (!module.Load(modulePath, error) || !module.Init(error)) {
        return Fail(error);
    }
    IMsgTransmitInterface* transmit = GetMsgTransmitInstance();
    if (transmit == nullptr) {
        return Fail("the module handed no transmit interface to the host");
    }
    if (!transmit->Start()) {
        return Fail("the module did not start");
    }
    if (!services.ServeIpc(appDir, error)) {
        return Fail(error);
    }
    CConfigWatch configWatch;
    const bool watching = configWatch.Open(appDir + "/conf");
    if (!watching) {
        OLM_LOG(3, "Host", "cannot watch the conf directory, agent_config is polled");
    }
    // A write made before the watch was open raised no event: looked for once now.
    timers.CheckConfig();
    timers.Start(!watching);
    CMetricsWriter metrics(appDir);
    metrics.Start();
    OLM_LOG(4, "Host", "tarvo-host running");

    WaitForStopSignal(signalFd, configWatch, timers);

    // The module goes first (its session object dies with the proxy's last
    // reference), then the IPC service, then the singletons, then the library.
    timers.Stop();
    metrics.Stop();
    module.Uninit();
    services.StopIpc();
    services.Release();
    module.Close();
    OLM_LOG(4, "Host", "tarvo-host stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (olm::CProgramInfo::AsksVersion(argc, argv)) {
        std::fputs(olm::CProgramInfo::VersionLine("tarvo-host").c_str(), stdout);
        return 0;
    }
    // One malloc arena for every thread: messages are allocated on the IPC thread
    // and freed on the network thread, and only the main arena gives its free
    // memory back when the outgoing buffer trims after a burst.
    ::mallopt(M_ARENA_MAX, 1);
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tarvo-host: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(HostUsage(), stdout);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = BlockStopSignals();
    if (signalFd < 0) {
        std::fprintf(stderr, "tarvo-host: cannot set up signal handling\n");
        return 1;
    }
    const int rc = RunHost(options, signalFd);
    ::close(signalFd);
    return rc;
}
