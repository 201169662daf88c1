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
constexpr int kMaxClients = 16;

bool PeerIsTrusted(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return false;
    }
    return peer.uid == ::getuid() || peer.uid == 0;
}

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

} // namespace

CControlServer::~CControlServer() {
    if (m_listen.valid()) {
        ::unlink(m_strPath.c_str());
    }
}

bool CControlServer::Listen(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + path;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str()); // left behind by a server that was killed
    // The socket file is made 0600 at bind: no moment in which others may connect.
    const mode_t previous = ::umask(0177);
    const bool bound =
        m_listen.valid() &&
        ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(m_listen.get(), kMaxClients) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        m_listen.reset();
        return false;
    }
    m_strPath = path;
    return true;
}

void CControlServer::AppendPollFds(std::vector<pollfd>& fds) const {
    if (m_listen.valid()) {
        fds.push_back({m_listen.get(), POLLIN, 0});
    }
    for (const auto& client : m_clients) {
        fds.push_back({client.first, POLLIN, 0});
    }
}

bool CControlServer::OnReady(int fd, short revents, const Executor& execute) {
    if (fd == m_listen.get()) {
        Accept();
        return true;
    }
    const auto client = m_clients.find(fd);
    if (client == m_clients.end()) {
        return false;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !ReadCommand(fd, client->second.second, execute)) {
        m_clients.erase(client);
    }
    return true;
}

void CControlServer::Accept() {
    olm::CUniqueFd client(
        ::accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.valid() || !PeerIsTrusted(client.get()) ||
        m_clients.size() >= static_cast<std::size_t>(kMaxClients)) {
        return; // closed at once
    }
    const int fd = client.get();
    m_clients[fd] = std::make_pair(std::move(client), std::string());
}

bool CControlServer::ReadCommand(int fd, std::string& buffer, const Executor& execute) {
    char chunk[64 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        const std::size_t end = buffer.find('\n');
        if (end == std::string::npos && buffer.size() <= kMaxCommandBytes) {
            continue;
        }
        stControlCommand command;
        stControlReply reply;
        if (end == std::string::npos) {
            reply.strError = "command too long";
        } else if (!command.Parse(buffer.substr(0, end))) {
            reply.strError = "not a command";
        } else {
            reply = execute(command);
        }
        WriteReply(fd, reply);
        return false;
    }
}
