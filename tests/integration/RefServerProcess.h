#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "integration/ServerRecords.h"
#include "support/ChildProcess.h"

namespace tarvo_e2e {

// tarvo-refserver run by a test in its own directory, on a free port of 127.0.0.1.
class CRefServerProcess {
  public:
    explicit CRefServerProcess(std::string dir) : m_strDir(std::move(dir)) {}

    // Starts it with the extra options and waits (bounded) for ports.json.
    bool Start(const std::vector<std::string>& extra = {});
    int Stop() { return m_process.Stop(); }
    bool Running() { return m_process.Running(); }
    pid_t Pid() const { return m_process.Pid(); }

    const std::string& Dir() const { return m_strDir; }
    int TcpPort() const { return m_nPort; }
    std::string PublicKeyPath() const { return m_strDir + "/server_public.pem"; }
    // What the server printed on standard error, for failure messages.
    std::string Log() const;

    // `tarvo-refserver push --dir DIR ARGS...`; its exit code.
    int Push(const std::vector<std::string>& args) const;
    // `tarvo-refserver fault --dir DIR --mode MODE`; its exit code.
    int SetFault(const std::string& mode) const;

    std::vector<stReceived> Received() const;
    std::vector<stServerEvent> Events() const;
    // Waits (bounded) for a received message that `match` accepts.
    bool WaitReceived(const std::function<bool(const stReceived&)>& match, stReceived& found,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    bool WaitReceivedType(const std::string& type, stReceived& found,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // The events of one kind, in order.
    std::vector<stServerEvent> EventsOf(const std::string& event) const;

  private:
    std::string m_strDir;
    CChildProcess m_process;
    int m_nPort = 0;
};

} // namespace tarvo_e2e
