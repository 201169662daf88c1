#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ControlCommand.h"
#include "olm/UniqueFd.h"

// The server end of DIR/control.sock (mode 0600). Takes one command line per
// connection from peers whose uid is the server's own or 0, hands it to the
// executor and writes its reply; other peers are answered "refused". Non-blocking
// and driven by the server's poll loop: a client must send its command within a
// time limit, and when all places are taken the oldest client makes room, so
// idle clients never lock out a command.
class CControlServer {
  public:
    using Executor = std::function<stControlReply(const stControlCommand&)>;

    ~CControlServer();

    static constexpr int kMaxClients = 16;
    static constexpr int64_t kCommandTimeLimitMs = 10000;

    // Refuses a path where a server already answers; a socket file nobody
    // answers on (left by a killed server) is replaced.
    bool Listen(const std::string& path, std::string& error);

    // The listening socket and every client, for poll.
    void AppendPollFds(std::vector<pollfd>& fds) const;
    // Handles the readiness of one of those descriptors; false when `fd` is none of them.
    bool OnReady(int fd, short revents, int64_t nowMs, const Executor& execute);
    // Closes the clients whose time is up.
    void ExpireClients(int64_t nowMs);
    // Milliseconds until the next client's time is up (-1: no client).
    int64_t MsUntilDue(int64_t nowMs) const;

  private:
    struct stClient {
        olm::CUniqueFd fd;
        std::string buffer; // bytes of the command so far
        int64_t deadlineMs = 0;
    };

    void Accept(int64_t nowMs);
    // False once the client is done with (answered or gone).
    bool ReadCommand(int fd, std::string& buffer, const Executor& execute);

    std::string m_strPath;
    ino_t m_nInode = 0; // of the socket file this server bound
    olm::CUniqueFd m_listen;
    std::map<int, stClient> m_clients; // by socket
};
