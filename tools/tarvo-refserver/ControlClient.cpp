/*
 * Sends one command as a line of JSON over a Unix stream socket and reads one line back as the
 * reply. Send connects first and then sets a single deadline, which SendAll and ReadLine share
 * through WaitReady. The socket is closed when Send returns, so each command uses a connection of
 * its own.
 */
#include "ControlClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "olm/Clock.h"
#include "olm/UniqueFd.h"

namespace {

// Waits for `events` on fd until the deadline; false on timeout or error.
bool WaitReady(int fd, short events, int64_t deadlineMs) {
    // The time left is worked out anew on each turn, so a signal that interrupts poll does not
    // lengthen the wait. A poll that times out goes round once more and ends at the check for time
    // left.
    while (true) {
        const int64_t left = deadlineMs - olm::Clock().MonotonicMs();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) {
            // An error or hang-up also makes poll return above 0; the send or recv that follows
            // then reports it.
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool SendAll(int fd, const std::string& bytes, int64_t deadlineMs) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Sending is tried first, and waiting happens only when the socket takes nothing.
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(fd, POLLOUT, deadlineMs)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

bool ReadLine(int fd, std::string& line, int64_t deadlineMs) {
    std::string buffer;
    char chunk[4096];
    while (buffer.find('\n') == std::string::npos) {
        if (!WaitReady(fd, POLLIN, deadlineMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Only the text before the first newline is returned, and bytes after it are dropped. A peer
    // that closes before a newline makes the read fail, even if part of a line came.
    line = buffer.substr(0, buffer.find('\n'));
    return true;
}

} // namespace

bool CControlClient::Send(const std::string& socketPath, const stControlCommand& command,
                          int timeoutMs, stControlReply& reply, std::string& error) {
    sockaddr_un address{};
    // The path needs room for its terminating zero, so one that fills sun_path exactly is refused
    // too.
    if (socketPath.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + socketPath;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    olm::CUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = "cannot reach the server at " + socketPath + " (is tarvo-refserver running?)";
        return false;
    }
    // One deadline covers both directions: with 5000 ms, a send that takes 2000 leaves 3000 for
    // the reply.
    const int64_t deadline = olm::Clock().MonotonicMs() + timeoutMs;
    std::string line;
    // A server that refuses answers at once and may close before the command is
    // taken: its answer is read even when sending failed.
    const bool sent = SendAll(fd.get(), command.ToJson() + "\n", deadline);
    // After a failed send, a line that does not parse is reported as no answer; after a complete
    // send it goes on to the check below, which quotes it.
    if (!ReadLine(fd.get(), line, deadline) || (!sent && !reply.Parse(line))) {
        error = "the server did not answer within " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    if (!reply.Parse(line)) {
        error = "the server's answer is not understood: " + line;
        return false;
    }
    return true;
}
