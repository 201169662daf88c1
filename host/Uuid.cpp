/*
 * Runs an external tool with "-s" and a keyword and returns what it prints, without comment lines
 * and surrounding blanks. RunTool starts the child with its output on a pipe, reads until the pipe
 * closes or a limit is hit, then reaps the child, all against one deadline. The getters differ
 * only in the keyword, except for the vendor, which is read from a file. Failure to start, a
 * timeout, too much output or a non-zero exit status gives an empty string.
 */
#include "host/Uuid.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "SystemFacts.h"
#include "olm/Clock.h"
#include "olm/LogMessage.h"
#include "olm/UniqueFd.h"

extern char** environ;

namespace {

// Only kClosed lets RunTool use the output; the other two make it kill the child.
enum class ReadEnd { kClosed, kTooLong, kTooMuch };

// Reads the child's output until it closes the pipe, the deadline passes or the
// size limit is exceeded.
ReadEnd ReadOutput(int fd, std::size_t limit, int64_t deadline, std::string& out) {
    char buffer[4096];
    while (true) {
        // Worked out anew on each pass, so a child that trickles output cannot stretch the total
        // time.
        const int64_t left = deadline - olm::Clock().MonotonicMs();
        if (left <= 0) {
            return ReadEnd::kTooLong;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the time ran out; a poll error other than EINTR is treated the same way.
        if (ready <= 0) {
            return ReadEnd::kTooLong;
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ReadEnd::kClosed;
        }
        // Checked before appending, so out does not grow past limit; output of exactly limit bytes
        // is accepted.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            return ReadEnd::kTooMuch;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for the child to end until the deadline, then kills it. True when it
// ended by itself with exit status 0.
bool Reap(pid_t pid, int64_t deadline) {
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child runs, which leads on to the deadline check and a short
        // sleep.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (olm::Clock().MonotonicMs() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    // After SIGKILL this blocking wait collects the child, which would otherwise remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

std::string WithoutComments(const std::string& output) {
    std::istringstream lines(output);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        kept += line;
        kept += '\n';
    }
    return SystemFacts::Trim(kept);
}

// Starts `path` with argv {path, "-s", keyword}: stdout to `outFd`, stdin and
// stderr to /dev/null.
bool Spawn(const std::string& path, const char* keyword, int outFd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 gives the child a descriptor without close-on-exec, while the two ends made by pipe2
    // close when the tool starts.
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv needs writable char pointers, so the arguments are copied into strings that live until
    // posix_spawn returns.
    std::string arg0 = path, arg1 = "-s", arg2 = keyword;
    char* argv[] = {&arg0[0], &arg1[0], &arg2[0], nullptr};
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

} // namespace

void CUuid::SetToolLimits(int timeoutMs, std::size_t maxOutputBytes) {
    m_timeoutMs.store(timeoutMs);
    m_maxOutput.store(maxOutputBytes);
}

std::string CUuid::RunTool(const std::string& toolPath, const char* keyword) {
    if (toolPath.empty()) {
        return std::string();
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::string();
    }
    olm::CUniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t pid = -1;
    if (!Spawn(toolPath, keyword, writeEnd.get(), pid)) {
        OLM_LOG(3, "Uuid", "cannot run %s", toolPath.c_str());
        return std::string();
    }
    // The parent must drop its write end, or the pipe would stay open after the child ends and
    // reading would run to the deadline.
    writeEnd.reset();
    const int64_t deadline = olm::Clock().MonotonicMs() + m_timeoutMs.load();
    std::string output;
    const ReadEnd end = ReadOutput(readEnd.get(), m_maxOutput.load(), deadline, output);
    readEnd.reset();
    if (end != ReadEnd::kClosed) {
        OLM_LOG(3, "Uuid", "%s -s %s ran too long or wrote too much, stopped", toolPath.c_str(),
                keyword);
        ::kill(pid, SIGKILL);
    }
    // The second test is needed because the child may have exited with 0 before the kill reached
    // it.
    if (!Reap(pid, deadline) || end != ReadEnd::kClosed) {
        return std::string();
    }
    return WithoutComments(output);
}

std::string CUuid::GetBiosUuid(const std::string& toolPath) {
    return RunTool(toolPath, "system-uuid");
}

std::string CUuid::GetSystemSn(const std::string& toolPath) {
    return RunTool(toolPath, "system-serial-number");
}

std::string CUuid::GetSystemManufacturer(const std::string& toolPath) {
    return RunTool(toolPath, "system-manufacturer");
}

std::string CUuid::GetChassisAssertTag(const std::string& toolPath) {
    return RunTool(toolPath, "chassis-asset-tag");
}

std::string CUuid::GetSystemVersion(const std::string& toolPath) {
    return RunTool(toolPath, "system-version");
}

std::string CUuid::GetSystemVendor() {
    return SystemFacts::ReadTrimmed("/sys/class/dmi/id/sys_vendor", 4096);
}

bool CUuid::IsUuidFormat(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes at these places give groups of 8, 4, 4, 4 and 12 hex digits; either letter case
        // passes.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) {
            return false;
        }
    }
    return true;
}
