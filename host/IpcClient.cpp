/*
 * Talks to a host process over a Unix stream socket: it connects, introduces itself with a Hello
 * frame, then exchanges messages and status queries. Outgoing calls encode a frame, write it in
 * full and then read frames until the matching answer arrives or the deadline passes. The socket
 * is non-blocking, so waiting happens in poll against a monotonic deadline. Messages that arrive
 * while a handshake or acknowledgement is awaited go into a queue, which Read empties before it
 * touches the socket.
 */
#include "host/IpcClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "olm/Clock.h"

namespace {

int64_t NowMs() {
    return olm::Clock().MonotonicMs();
}

// Clamped at zero because poll takes a negative timeout as "wait forever": with a deadline of 5000
// and a clock at 5020 the result is 0, not -20.
int Remaining(int64_t deadlineMs) {
    const int64_t left = deadlineMs - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

void SetError(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
}

} // namespace

CIpcClient::~CIpcClient() {
    Close();
}

void CIpcClient::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // A fresh reader drops any half-received frame, which would otherwise be glued to the first
    // bytes of the next connection. m_closed and m_connectErrno are left alone, so the cause of a
    // failure can still be read after closing.
    m_reader = CIpcFrameReader();
    m_messages.clear();
}

bool CIpcClient::ConnectSocket(const std::string& socketPath, std::string* error) {
    Close();
    m_closed = false;
    m_connectErrno = 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the copy below includes the terminating
    // zero. m_connectErrno stays 0 in this case, as no system call has failed.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        SetError(error, "ipc socket path unusable: " + socketPath);
        return false;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first, because building the error text and closing the descriptor may both change
        // errno.
        m_connectErrno = errno;
        SetError(error, "cannot connect to " + socketPath + ": " + std::strerror(m_connectErrno));
        Close();
        return false;
    }
    return true;
}

bool CIpcClient::Connect(const std::string& socketPath, const std::string& name, int timeoutMs,
                         std::string* error) {
    if (!ConnectSocket(socketPath, error)) {
        return false;
    }
    IpcFrame hello;
    hello.op = IpcOp::Hello;
    hello.name = name;
    if (!SendFrame(hello, timeoutMs, error)) {
        Close();
        return false;
    }
    IpcFrame ready;
    // The sequence number is compared for Ack frames alone, so the 0 here has no effect. The
    // handshake gets a new timeout after the write, so Connect can take about twice timeoutMs.
    if (!WaitFor(IpcOp::Ready, 0, timeoutMs, ready)) {
        SetError(error, "the host did not accept the client " + name);
        Close();
        return false;
    }
    return true;
}

bool CIpcClient::Send(const std::string& type, const std::string& data, int timeoutMs,
                      std::string* error, std::string* result) {
    IpcFrame frame;
    frame.op = IpcOp::Msg;
    frame.type = type;
    frame.data = data;
    return SendAndWait(frame, timeoutMs, error, result);
}

bool CIpcClient::SendObj(const std::string& type, const std::string& data, const std::string& objId,
                         int priority, int timeoutMs, std::string* error, std::string* result) {
    IpcFrame frame;
    frame.op = IpcOp::Msg;
    frame.type = type;
    frame.data = data;
    frame.bWithObjId = true;
    frame.objId = objId;
    frame.priority = priority;
    return SendAndWait(frame, timeoutMs, error, result);
}

bool CIpcClient::SendAndWait(IpcFrame& frame, int timeoutMs, std::string* error,
                             std::string* result) {
    // A new number for each message keeps a late acknowledgement from being taken for the current
    // one: if message 7 timed out and its Ack arrives while 8 is awaited, WaitFor discards it.
    frame.seq = m_nextSeq++;
    if (!SendFrame(frame, timeoutMs, error)) {
        return false;
    }
    IpcFrame ack;
    if (!WaitFor(IpcOp::Ack, frame.seq, timeoutMs, ack)) {
        SetError(error, m_closed ? "the host closed the connection"
                                 : "the host did not take the message in time");
        return false;
    }
    if (result != nullptr) {
        // A host that predates the result sends none; its acknowledgement meant taken.
        *result = ack.result.empty() ? IpcMsgResultName(IpcMsgResult::kQueued) : ack.result;
    }
    return true;
}

bool CIpcClient::Read(IpcFrame& message, int timeoutMs) {
    // Queued messages were received before anything still in the reader or the socket, so serving
    // them first keeps arrival order.
    if (!m_messages.empty()) {
        message = std::move(m_messages.front());
        m_messages.pop_front();
        return true;
    }
    const int64_t deadline = NowMs() + timeoutMs;
    IpcFrame frame;
    while (ReadFrame(frame, deadline)) {
        if (frame.op == IpcOp::Msg) {
            message = std::move(frame);
            return true;
        }
    }
    return false;
}

// The type field has two roles: in the request it selects the report format, in the answer it
// carries the state.
bool CIpcClient::QueryStatus(bool json, std::string& state, std::string& report, int timeoutMs,
                             std::string* error) {
    IpcFrame request;
    request.op = IpcOp::Status;
    request.type = json ? "json" : "text";
    if (!SendFrame(request, timeoutMs, error)) {
        return false;
    }
    const int64_t deadline = NowMs() + timeoutMs;
    IpcFrame frame;
    while (ReadFrame(frame, deadline)) {
        if (frame.op == IpcOp::Status) {
            state = frame.type;
            report = frame.data;
            return true;
        }
    }
    SetError(error,
             m_closed ? "the host closed the connection" : "the host did not answer in time");
    return false;
}

bool CIpcClient::WriteRaw(const std::string& bytes, int timeoutMs) {
    if (m_fd < 0) {
        return false;
    }
    const int64_t deadline = NowMs() + timeoutMs;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd p{m_fd, POLLOUT, 0};
        if (Remaining(deadline) == 0 || ::poll(&p, 1, Remaining(deadline)) < 0) {
            return false;
        }
    }
    return true;
}

bool CIpcClient::SendFrame(const IpcFrame& frame, int timeoutMs, std::string* error) {
    if (!WriteRaw(EncodeIpcFrame(frame), timeoutMs)) {
        SetError(error, "cannot write to the host");
        return false;
    }
    return true;
}

bool CIpcClient::ReadFrame(IpcFrame& frame, int64_t deadlineMs) {
    while (m_fd >= 0) {
        // The reader is asked before the socket because one recv may deliver several frames;
        // polling first could wait while a complete frame is already buffered.
        switch (m_reader.Next(frame)) {
        case CIpcFrameReader::kFrame:
            return true;
        case CIpcFrameReader::kError:
            return false;
        case CIpcFrameReader::kNeedMore:
            break;
        }
        char buffer[64 * 1024];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            m_reader.Feed(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            m_closed = true;
            return false;
        }
        // Checked only after recv found nothing, so a timeout of 0 still picks up data that has
        // already arrived.
        const int wait = Remaining(deadlineMs);
        pollfd p{m_fd, POLLIN, 0};
        if (wait == 0 || ::poll(&p, 1, wait) <= 0) {
            return false;
        }
    }
    return false;
}

bool CIpcClient::WaitFor(IpcOp op, uint64_t seq, int timeoutMs, IpcFrame& answer) {
    const int64_t deadline = NowMs() + timeoutMs;
    IpcFrame frame;
    while (ReadFrame(frame, deadline)) {
        if (frame.op == IpcOp::Msg) {
            m_messages.push_back(std::move(frame));
        } else if (frame.op == op && (op != IpcOp::Ack || frame.seq == seq)) {
            answer = std::move(frame);
            return true;
        }
    }
    return false;
}
