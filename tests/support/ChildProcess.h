#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvo_e2e {

// The path of a program of this build.
std::string Bin(const std::string& name);

// A program started by a test and stopped by its PID: SIGTERM, then SIGKILL after
// a bound. Standard output and error go to files.
class CChildProcess {
  public:
    CChildProcess() = default;
    ~CChildProcess() { Stop(); }

    // `extraEnv` ("NAME=value") is added to this process's environment.
    bool Start(const std::vector<std::string>& args, const std::string& outPath,
               const std::string& errPath, const std::vector<std::string>& extraEnv = {});
    // True once the program has exited within `timeout`; `exitCode` is its status
    // (128 + signal when a signal ended it).
    bool WaitExit(std::chrono::milliseconds timeout, int& exitCode);
    bool Running();
    pid_t Pid() const { return m_pid; }
    // SIGTERM, then SIGKILL after `grace`; the exit code (-1 if never started).
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

  private:
    bool Reap(bool block);

    pid_t m_pid = -1;
    int m_exitCode = -1;
};

// Runs a program to its end within a bound; its exit code, or -1 when it did not
// finish in time (it is then killed).
int RunToEnd(const std::vector<std::string>& args, const std::string& outPath,
             const std::string& errPath,
             std::chrono::milliseconds timeout = std::chrono::seconds(20),
             const std::vector<std::string>& extraEnv = {});

} // namespace tarvo_e2e
