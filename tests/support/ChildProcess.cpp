/*
 * Runs programs for tests through posix_spawn, with /dev/null as standard input and files for
 * output and errors. A successful Start leaves a positive m_pid; WaitExit, Running and Stop all
 * learn of the exit through Reap, which turns that PID into m_exitCode once. RunToEnd chains
 * Start, WaitExit and, after a timeout, Stop.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/WaitFor.h"

extern char** environ;

namespace tarvo_e2e {

using namespace std::chrono_literals;

std::string Bin(const std::string& name) {
    return std::string(TARVO_BIN_DIR) + "/" + name;
}

bool CChildProcess::Start(const std::vector<std::string>& args, const std::string& outPath,
                          const std::string& errPath, const std::vector<std::string>& extraEnv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // The pointers borrow the caller's strings, which outlive the spawn call; the cast is
        // needed because argv takes non-const pointers.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    for (const std::string& entry : extraEnv) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    // argv[0] is taken as a path: posix_spawn, unlike posix_spawnp, does not search PATH.
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
    }
    m_exitCode = -1;
    return rc == 0;
}

bool CChildProcess::WaitExit(std::chrono::milliseconds timeout, int& exitCode) {
    // With no child to wait for, a code stored by an earlier reap is given again; a child that
    // never started has -1 and yields false.
    if (m_pid <= 0) {
        exitCode = m_exitCode;
        return m_exitCode >= 0;
    }
    const bool exited = tarvo_test::WaitFor([&] { return Reap(false); }, timeout, 10ms);
    exitCode = m_exitCode;
    return exited;
}

bool CChildProcess::Running() {
    return m_pid > 0 && !Reap(false);
}

int CChildProcess::Stop(std::chrono::milliseconds grace) {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!tarvo_test::WaitFor([&] { return Reap(false); }, grace, 10ms)) {
            kill(m_pid, SIGKILL);
            // Blocking is fine here, as SIGKILL cannot be caught or ignored.
            Reap(true);
        }
    }
    return m_exitCode;
}

bool CChildProcess::Reap(bool block) {
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (done != m_pid) {
        return false;
    }
    // exit(3) gives 3; death by SIGKILL, signal 9, gives 137.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // After waitpid the system may reuse the PID, so it is forgotten before Stop could signal a
    // stranger.
    m_pid = -1;
    return true;
}

int RunToEnd(const std::vector<std::string>& args, const std::string& outPath,
             const std::string& errPath, std::chrono::milliseconds timeout,
             const std::vector<std::string>& extraEnv) {
    CChildProcess child;
    if (!child.Start(args, outPath, errPath, extraEnv)) {
        return -1;
    }
    int exitCode = -1;
    if (!child.WaitExit(timeout, exitCode)) {
        child.Stop();
        return -1;
    }
    return exitCode;
}

} // namespace tarvo_e2e
