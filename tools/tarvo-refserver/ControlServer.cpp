/*
 * Runs the listening end of a Unix socket that takes one command per connection. Listen binds the
 * socket, then the poll loop repeats AppendPollFds, OnReady and ExpireClients, with MsUntilDue
 * giving the longest wait it may choose. Accept puts a new client into m_clients, ReadCommand
 * gathers its bytes until a line is complete, runs the executor and replies, and erasing the map
 * entry ends the connection. The map is keyed by the descriptor that its entry owns, so the two
 * must be added and removed together.
 */
#include "ControlServer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// A push may carry a large payload; anything above this is refused.
constexpr std::size_t kMaxCommandBytes = 80 * 1024 * 1024;

// The kernel supplies these credentials, so nothing the client writes can change them. A failed
// query counts as a refusal.
bool PeerIsTrusted(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return false;
    }
    return peer.uid == ::getuid() || peer.uid == 0;
}

// Repeats after short writes and interrupted calls. A full send buffer on these non-blocking
// sockets ends the loop like an error, so a client that does not read cannot stall the server;
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void WriteReply(int fd, const stControlReply& reply) {
    const std::string line = reply.ToJson() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// True when a server accepts connections on the socket at `address`.
bool SomeoneAnswers(const sockaddr_un& address) {
    // A missing file and a socket file without a listener both make connect fail, which counts as
    // nobody answering.
    olm::CUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                      sizeof(address)) == 0;
}

} // namespace

CControlServer::~CControlServer() {
    // Only the socket file this server made: never one another server put there.
    struct stat st {};
    // The inode tells this server's file from one bound later under the same path. After a failed
    // Listen the descriptor is invalid and the file is left alone.
    if (m_listen.valid() && ::lstat(m_strPath.c_str(), &st) == 0 && st.st_ino == m_nInode) {
        ::unlink(m_strPath.c_str());
    }
}

bool CControlServer::Listen(const std::string& path, std::string& error) {
    sockaddr_un address{};
    // The >= leaves room for the terminating NUL that the copy below includes.
    if (path.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + path;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Must come before the unlink below, which would otherwise take the path away from a running
    // server.
    if (SomeoneAnswers(address)) {
        error = "a server already answers on " + path;
        return false;
    }
    m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str()); // left behind by a server that was killed
    // The socket file is made 0600 at bind: no moment in which others may connect.
    const mode_t previous = ::umask(0177);
    // The umask applies to the whole process, so it is put back right after bind, whether or not
    // that worked. With 0177 masked out, 0777 becomes 0600.
    const bool bound =
        m_listen.valid() &&
        ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(m_listen.get(), SOMAXCONN) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        m_listen.reset();
        return false;
    }
    struct stat st {};
    m_nInode = ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    m_strPath = path;
    return true;
}

// Appends without clearing, so the caller can collect other descriptors in the same list. Asking
// for POLLIN is enough, since poll reports hang-ups and errors anyway.
void CControlServer::AppendPollFds(std::vector<pollfd>& fds) const {
    if (m_listen.valid()) {
        fds.push_back({m_listen.get(), POLLIN, 0});
    }
    for (const auto& client : m_clients) {
        fds.push_back({client.first, POLLIN, 0});
    }
}

bool CControlServer::OnReady(int fd, short revents, int64_t nowMs, const Executor& execute) {
    if (fd == m_listen.get()) {
        Accept(nowMs);
        return true;
    }
    // A client may have been removed earlier in the same poll round, for instance to make room in
    // Accept, so an unknown descriptor is a normal case.
    const auto client = m_clients.find(fd);
    if (client == m_clients.end()) {
        return false;
    }
    // Hang-ups and errors go through the read too, so a command sent just before the peer closed
    // is still carried out.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !ReadCommand(fd, client->second.buffer, execute)) {
        m_clients.erase(client);
    }
    return true;
}

void CControlServer::ExpireClients(int64_t nowMs) {
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (nowMs >= it->second.deadlineMs) {
            stControlReply reply;
            reply.strError = "no command within " + std::to_string(kCommandTimeLimitMs) + " ms";
            WriteReply(it->first, reply);
            it = m_clients.erase(it);
        } else {
            ++it;
        }
    }
}

// A client accepted at 5000 has its deadline at 15000: at 12000 this gives 3000, and at 15000 it
// gives 0, the moment from which ExpireClients removes it. The -1 makes poll wait without a limit.
int64_t CControlServer::MsUntilDue(int64_t nowMs) const {
    int64_t due = -1;
    for (const auto& client : m_clients) {
        const int64_t left =
            client.second.deadlineMs > nowMs ? client.second.deadlineMs - nowMs : 0;
        due = due < 0 || left < due ? left : due;
    }
    return due;
}

void CControlServer::Accept(int64_t nowMs) {
    // Takes the waiting connections until accept4 has none left or fails.
    while (true) {
        olm::CUniqueFd client(
            ::accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.valid()) {
            return;
        }
        if (!PeerIsTrusted(client.get())) {
            stControlReply reply;
            reply.strError = "refused";
            WriteReply(client.get(), reply);
            continue; // closed once answered
        }
        // With 16 clients held, the next one evicts the one with the smallest deadline. The time
        // limit is the same for all, so that is the one accepted first.
        if (m_clients.size() >= static_cast<std::size_t>(kMaxClients)) {
            // The client that has waited longest makes room for the newcomer.
            auto oldest = m_clients.begin();
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
                oldest = it->second.deadlineMs < oldest->second.deadlineMs ? it : oldest;
            }
            m_clients.erase(oldest);
        }
        // The number is read before the move, which hands ownership to the map entry.
        const int fd = client.get();
        stClient& entry = m_clients[fd];
        entry.fd = std::move(client);
        entry.deadlineMs = nowMs + kCommandTimeLimitMs;
    }
}

bool CControlServer::ReadCommand(int fd, std::string& buffer, const Executor& execute) {
    char chunk[64 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Nothing more to read for now; the partial command stays in the client's buffer until the
        // next call.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // The peer closed or failed before its line was complete, so the unfinished command is
        // dropped without a reply.
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        const std::size_t end = buffer.find('\n');
        // The limit is tested only while no line end has been found, after whole chunks were
        // added, so the buffer can pass it by up to one chunk.
        if (end == std::string::npos && buffer.size() <= kMaxCommandBytes) {
            continue;
        }
        stControlCommand command;
        stControlReply reply;
        if (end == std::string::npos) {
            reply.strError = "command too long";
        } else if (!command.Parse(buffer.substr(0, end))) {
            reply.strError = "not a command (a push's frame_size is 0 or 8 to 67108864)";
        } else {
            reply = execute(command);
        }
        WriteReply(fd, reply);
        return false;
    }
}
