#pragma once

#include <poll.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ControlCommand.h"
#include "olm/UniqueFd.h"

// The server end of DIR/control.sock (mode 0600). Takes one command line per
// connection from peers whose uid is the server's own or 0, hands it to the
// executor and writes its reply. Non-blocking; driven by the server's poll loop.
class CControlServer {
  public:
    using Executor = std::function<stControlReply(const stControlCommand&)>;

    ~CControlServer();

    bool Listen(const std::string& path, std::string& error);

    // The listening socket and every client, for poll.
    void AppendPollFds(std::vector<pollfd>& fds) const;
    // Handles the readiness of one of those descriptors; false when `fd` is none of them.
    bool OnReady(int fd, short revents, const Executor& execute);

  private:
    void Accept();
    // False once the client is done with (answered or gone).
    bool ReadCommand(int fd, std::string& buffer, const Executor& execute);

    std::string m_strPath;
    olm::CUniqueFd m_listen;
    std::map<int, std::pair<olm::CUniqueFd, std::string>> m_clients; // fd -> (socket, bytes so far)
};
