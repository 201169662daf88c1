#include "host/Ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "IpcRouter.h"
#include "host/IpcFrameReader.h"
#include "host/IpcWire.h"
#include "host/SessionStatus.h"
#include "olm/Clock.h"
#include "olm/LogMessage.h"
#include "olm/PlainMutexUtil.h"
#include "olm/StringUtil.h"
#include "olm/UniqueFd.h"

namespace {

// A local client that does not read is dropped once this much waits for it.
constexpr std::size_t kMaxPendingOutBytes = 4 * kIpcMaxFrameBytes;
// At most this many frames are written to one client in one call.
constexpr int kMaxWriteChunks = 64;
// With 16 reads per pass, one client can hand in at most 1 MiB before the next one gets its turn.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerPass = 16; // so one busy client cannot starve the others
// accept() out of descriptors: wait this long, doubling up to the maximum, so
// the service does not spin on a listening socket that stays readable.
constexpr int64_t kAcceptBackoffMs = 50;
// Repeated failures thus wait 50, 100, 200, 400, 800 and then 1000 ms each.
constexpr int64_t kMaxAcceptBackoffMs = 1000;

// Client names are chosen by the peer, so they are escaped before they reach the log.
std::string Esc(const std::string& text) {
    return olm::CStringUtil::EscapeForLog(text);
}

int64_t NowMs() {
    return olm::Clock().MonotonicMs();
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL. With Linux's 108-byte field the longest is 107
    // bytes, and a longer one is refused instead of cut.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server already answers on the socket at `path`.
bool SocketIsLive(const sockaddr_un& addr) {
    // Any failure to connect counts as no server, which is what a socket file left by a dead
    // process gives.
    olm::CUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.valid() &&
           ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Removes a stale socket left at `path`; false when the path is something else
// or a live server owns it.
bool ClearSocketPath(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    // lstat judges a symbolic link itself, not its target, so a link is refused below and not
    // removed. A path that does not exist needs no clearing.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISSOCK(st.st_mode)) {
        OLM_LOG(2, "Ipc", "ipc path exists and is not a socket: %s", path.c_str());
        return false;
    }
    if (SocketIsLive(addr)) {
        OLM_LOG(2, "Ipc", "another ipc server answers on %s", path.c_str());
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

olm::CUniqueFd Listen(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        OLM_LOG(2, "Ipc", "ipc socket path unusable: %s", path.c_str());
        return olm::CUniqueFd();
    }
    if (!ClearSocketPath(path, addr)) {
        return olm::CUniqueFd();
    }
    olm::CUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The socket file takes the mode of the socket inode, so it never exists
    // with a wider mode than 0600.
    if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        OLM_LOG(2, "Ipc", "cannot bind ipc socket %s: %s", path.c_str(), std::strerror(errno));
        return olm::CUniqueFd();
    }
    // The kernel's full backlog: a burst of connections waiting for their accept
    // (which takes at most a bounded number a pass) must not turn newcomers away
    // with EAGAIN before the service has had the chance to close the silent ones.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        OLM_LOG(2, "Ipc", "cannot listen on ipc socket %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return olm::CUniqueFd();
    }
    return fd;
}

// The kernel recorded these credentials when the peer connected; the peer does not supply them in
// a message.
bool PeerUid(int fd, unsigned int& uid, int& pid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    uid = cred.uid;
    pid = cred.pid;
    return true;
}

} // namespace

struct CIpc::Impl {
    using Chunk = std::shared_ptr<const std::string>;
    struct LocalClient {
        olm::CUniqueFd fd;
        CIpcFrameReader reader; // the service thread alone uses it
        // Guarded by Impl::mutex, a lock of another object, which GUARDED_BY
        // cannot name here.
        std::string name; // set by the hello
        bool ready = false;
        bool closing = false;
        // Frames waiting to be written, oldest first: a message for all clients
        // is held once and shared. `outOffset` bytes of the first are written;
        // `outBytes` is what is left of them all.
        std::deque<Chunk> out;
        std::size_t outOffset = 0;
        std::size_t outBytes = 0;
        // The service thread alone uses these: when the connection came and when
        // the frame now being read began (-1: none).
        int64_t connectedMs = 0;
        int64_t frameStartMs = -1;
    };

    CIpcRouter router;

    // Bytes of the frames waiting for local clients, each counted once however
    // many clients share it; each frame holds the counter it counts down.
    std::shared_ptr<std::atomic<std::size_t>> heldBytes =
        std::make_shared<std::atomic<std::size_t>>(0);

    olm::CPlainMutexUtil mutex;
    // The service thread alone adds and removes entries.
    std::map<unsigned long, std::unique_ptr<LocalClient>> clients GUARDED_BY(mutex);
    // Ids are not reused, not even after a restart of the server, so a number in the log means one
    // connection.
    unsigned long nextId = 1;

    olm::CPlainMutexUtil serverMutex; // serialises StartServer and StopServer
    std::thread thread GUARDED_BY(serverMutex);
    std::string path GUARDED_BY(serverMutex);
    olm::CUniqueFd listenFd, wakeRead, wakeWrite;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    Limits nextLimits GUARDED_BY(serverMutex); // taken by StartServer
    Limits limits;                             // set before the service thread starts
    std::function<void()> startHook GUARDED_BY(serverMutex);

    // The service thread alone uses these.
    int64_t acceptPausedUntilMs = -1;
    int64_t acceptBackoffMs = kAcceptBackoffMs;
    std::atomic<unsigned long> acceptFailures{0};
    // What one pass polls (kept between passes so a pass allocates nothing).
    std::vector<pollfd> pollFds;
    std::vector<unsigned long> pollIds;

    // The pipe does not block. When it is full the write fails, which does no harm because the
    // poll already has something to read.
    void Wake() {
        const char byte = 1;
        if (wakeWrite.valid()) {
            (void)!::write(wakeWrite.get(), &byte, 1);
        }
    }

    void Run();
    void PollOnce();
    // Milliseconds until the nearest deadline of a client or of the accept
    // pause; -1 when there is none.
    int NextTimeoutMs(int64_t now);
    void CloseLate(int64_t now);
    std::size_t PartialBytes();
    void Accept();
    std::size_t UnnamedLimit() const;
    void MakeRoomForUnnamed() REQUIRES(mutex);
    std::size_t NamedCount() REQUIRES(mutex);
    void PauseAccepting(int error);
    void ReadFrom(unsigned long id, LocalClient& client);
    // Feeds bytes and handles the frames they complete; false when the client
    // must be closed.
    bool HandleBytes(unsigned long id, LocalClient& client, const char* bytes, std::size_t length);
    // Takes the frame's strings.
    void HandleFrame(LocalClient& client, IpcFrame& frame);
    bool IsReady(LocalClient& client);
    // Hands the messages to the modules in one delivery and queues their answers;
    // takes the frames' strings and empties the batch.
    void DeliverBatch(LocalClient& client, std::vector<IpcFrame>& batch);
    void AnswerStatus(LocalClient& client, bool json);
    std::vector<std::string> NamedClients();
    void Queue(LocalClient& client, const IpcFrame& frame);
    void QueueBytes(LocalClient& client, std::string bytes);
    // A frame's bytes, counted in heldBytes while any client holds them.
    Chunk MakeChunk(std::string bytes);
    // Adds the frame to what waits for the client; a client that would pass its
    // own limit is closed instead.
    void Enqueue(LocalClient& client, const Chunk& chunk) REQUIRES(mutex);
    void MarkClosing(LocalClient& client) REQUIRES(mutex);
    // Closes the clients furthest behind while what waits for all of them
    // together is over the limit.
    void BoundHeldBytes() REQUIRES(mutex);
    void Flush(LocalClient& client);
    void CloseMarked();
    void CloseAll();
};

// An exception leaving a thread function ends the process, so a failed pass is logged and the next
// one begins.
void CIpc::Impl::Run() {
    while (!stop.load()) {
        try {
            PollOnce();
        } catch (const std::exception& e) {
            OLM_LOG(2, "Ipc", "ipc service error: %s", e.what());
        }
    }
}

void CIpc::Impl::PollOnce() {
    const int64_t start = NowMs();
    const bool accepting = acceptPausedUntilMs < 0 || start >= acceptPausedUntilMs;
    // A negative descriptor is left out by poll: no accepts during a pause.
    std::vector<pollfd>& fds = pollFds;
    std::vector<unsigned long>& ids = pollIds;
    fds.assign({{wakeRead.get(), POLLIN, 0}, {accepting ? listenFd.get() : -1, POLLIN, 0}});
    ids.clear();
    {
        olm::CPlainMutexLockUtil lock(&mutex);
        for (auto& [id, client] : clients) {
            short events = POLLIN;
            if (client->outBytes > 0) {
                events |= POLLOUT;
            }
            fds.push_back({client->fd.get(), events, 0});
            ids.push_back(id);
        }
    }
    if (::poll(fds.data(), fds.size(), NextTimeoutMs(start)) < 0) {
        return; // EINTR: the next pass polls again
    }
    if (fds[0].revents != 0) {
        char drain[64];
        while (::read(wakeRead.get(), drain, sizeof(drain)) > 0) {
        }
    }
    if (stop.load()) {
        return;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        LocalClient* client = nullptr;
        {
            olm::CPlainMutexLockUtil lock(&mutex);
            client = clients.at(ids[i]).get();
        }
        if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
            ReadFrom(ids[i], *client);
        }
        Flush(*client);
    }
    // After the reads: a connection accepted in the last pass has been read (its
    // hello or status request taken) before a newcomer may push it out.
    if (fds[1].revents & POLLIN) {
        Accept();
    }
    CloseLate(NowMs());
    CloseMarked();
}

int CIpc::Impl::NextTimeoutMs(int64_t now) {
    // A pause that is over (the listening socket is polled again) sets no deadline.
    int64_t nearest = acceptPausedUntilMs > now ? acceptPausedUntilMs : -1;
    const auto consider = [&nearest](int64_t deadline) {
        nearest = nearest < 0 ? deadline : std::min(nearest, deadline);
    };
    olm::CPlainMutexLockUtil lock(&mutex);
    for (auto& entry : clients) {
        const LocalClient& client = *entry.second;
        // Before the hello the time runs from the connect, whatever has arrived; afterwards only a
        // begun frame sets a deadline.
        if (!client.ready) {
            consider(client.connectedMs + limits.frameTimeoutMs);
        } else if (client.frameStartMs >= 0) {
            consider(client.frameStartMs + limits.frameTimeoutMs);
        }
    }
    if (nearest < 0) {
        return -1;
    }
    // A deadline 300 ms ahead gives 300 and an overdue one gives 0. The cap of a minute costs no
    // more than an extra pass and keeps the value within an int.
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(nearest - now, 60000)));
}

// Closes the clients whose hello or begun frame is overdue.
void CIpc::Impl::CloseLate(int64_t now) {
    olm::CPlainMutexLockUtil lock(&mutex);
    for (auto& [id, client] : clients) {
        if (client->closing) {
            continue;
        }
        // Status requests do not extend this time: a client that never says hello is closed
        // however busy it is.
        if (!client->ready && now - client->connectedMs >= limits.frameTimeoutMs) {
            OLM_LOG(3, "Ipc", "ipc client %lu sent no hello within %d ms, closing", id,
                    limits.frameTimeoutMs);
            client->closing = true;
        } else if (client->ready && client->frameStartMs >= 0 &&
                   now - client->frameStartMs >= limits.frameTimeoutMs) {
            OLM_LOG(3, "Ipc", "ipc client %s took more than %d ms over a frame, closing",
                    Esc(client->name).c_str(), limits.frameTimeoutMs);
            client->closing = true;
        }
    }
}

// Bytes of partial frames held for the clients that stay open.
std::size_t CIpc::Impl::PartialBytes() {
    std::size_t total = 0;
    olm::CPlainMutexLockUtil lock(&mutex);
    for (auto& entry : clients) {
        if (!entry.second->closing) {
            total += entry.second->reader.Pending(); // the service thread alone feeds readers
        }
    }
    return total;
}

void CIpc::Impl::Accept() {
    // At most as many as may wait unnamed, so none accepted now pushes out another
    // before it was read; the rest wait in the backlog for the next pass.
    for (std::size_t accepted = 0; accepted < UnnamedLimit();) {
        olm::CUniqueFd fd(
            ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                PauseAccepting(error);
            }
            return;
        }
        if (acceptPausedUntilMs >= 0) {
            OLM_LOG(4, "Ipc", "ipc service accepts connections again");
            acceptPausedUntilMs = -1;
            acceptBackoffMs = kAcceptBackoffMs;
        }
        unsigned int uid = 0;
        int pid = 0;
        if (!PeerUid(fd.get(), uid, pid) || !IsPeerUidAllowed(uid, ::geteuid())) {
            OLM_LOG(3, "Ipc", "refused ipc peer uid %u pid %d", uid, pid);
            continue;
        }
        olm::CPlainMutexLockUtil lock(&mutex);
        MakeRoomForUnnamed();
        auto client = std::make_unique<LocalClient>();
        client->fd = std::move(fd);
        client->connectedMs = NowMs();
        clients.emplace(nextId++, std::move(client));
        ++accepted;
    }
}

std::size_t CIpc::Impl::UnnamedLimit() const {
    return std::max<std::size_t>(1, limits.maxUnnamed);
}

// Silent connections cannot shut others out: the oldest one that has not said
// hello (the first in id order) is closed when a newcomer would pass the limit.
void CIpc::Impl::MakeRoomForUnnamed() {
    std::size_t unnamed = 0;
    unsigned long oldest = 0;
    for (const auto& [id, client] : clients) {
        if (!client->ready && !client->closing && unnamed++ == 0) {
            oldest = id;
        }
    }
    if (unnamed >= UnnamedLimit()) {
        OLM_LOG(3, "Ipc", "%zu ipc connections have not said hello: closing the oldest, %lu",
                unnamed, oldest);
        clients.at(oldest)->closing = true;
    }
}

std::size_t CIpc::Impl::NamedCount() {
    return static_cast<std::size_t>(
        std::count_if(clients.begin(), clients.end(),
                      [](const auto& e) { return e.second->ready && !e.second->closing; }));
}

// The first failure is logged and waits 50 ms. If the next try fails too, the mark is still set,
// so the wait doubles to 100 ms and the log stays quiet.
void CIpc::Impl::PauseAccepting(int error) {
    acceptFailures.fetch_add(1);
    if (acceptPausedUntilMs < 0) {
        OLM_LOG(2, "Ipc", "ipc accept failed: %s, pausing accepts", std::strerror(error));
    } else {
        acceptBackoffMs = std::min(acceptBackoffMs * 2, kMaxAcceptBackoffMs);
    }
    acceptPausedUntilMs = NowMs() + acceptBackoffMs;
}

void CIpc::Impl::ReadFrom(unsigned long id, LocalClient& client) {
    char buffer[kReadChunk];
    for (int pass = 0; pass < kReadsPerPass; ++pass) {
        const ssize_t n = ::read(client.fd.get(), buffer, sizeof(buffer));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            break;
        }
        if (n <= 0 || !HandleBytes(id, client, buffer, static_cast<std::size_t>(n))) {
            olm::CPlainMutexLockUtil lock(&mutex);
            client.closing = true;
            return;
        }
        if (static_cast<std::size_t>(n) < sizeof(buffer)) {
            break; // drained: what comes later makes the next poll return
        }
    }
}

bool CIpc::Impl::HandleBytes(unsigned long id, LocalClient& client, const char* bytes,
                             std::size_t length) {
    client.reader.Feed(bytes, length);
    CIpcFrameReader::Result result;
    bool completed = false;
    // The messages of one read are handed over together, so a module may take
    // them in one step; each is answered once all of them are taken.
    std::vector<IpcFrame> batch;
    while (true) {
        IpcFrame frame;
        if ((result = client.reader.Next(frame)) != CIpcFrameReader::kFrame) {
            break;
        }
        completed = true;
        if (frame.op == IpcOp::Msg && IsReady(client)) {
            batch.push_back(std::move(frame));
            continue;
        }
        DeliverBatch(client, batch);
        HandleFrame(client, frame);
        olm::CPlainMutexLockUtil lock(&mutex);
        if (client.closing) {
            return false; // nothing after a protocol violation is taken
        }
    }
    DeliverBatch(client, batch);
    if (result == CIpcFrameReader::kError) {
        OLM_LOG(3, "Ipc", "ipc client %lu sent a bad or oversized frame, closing", id);
        return false;
    }
    // The time limit runs from the first byte of each frame.
    if (client.reader.Pending() == 0) {
        client.frameStartMs = -1;
    } else if (client.frameStartMs < 0 || completed) {
        client.frameStartMs = NowMs();
    }
    const std::size_t held = PartialBytes();
    if (held > limits.maxPartialBytes) {
        olm::CPlainMutexLockUtil lock(&mutex);
        OLM_LOG(3, "Ipc", "ipc clients hold %zu bytes of partial frames, over %zu: closing %s",
                held, limits.maxPartialBytes,
                client.ready ? Esc(client.name).c_str() : std::to_string(id).c_str());
        return false;
    }
    return true;
}

void CIpc::Impl::HandleFrame(LocalClient& client, IpcFrame& frame) {
    bool ready = false;
    std::string name;
    {
        olm::CPlainMutexLockUtil lock(&mutex);
        ready = client.ready;
        name = client.name;
    }
    if (frame.op == IpcOp::Status) {
        AnswerStatus(client, frame.type == "json");
        return;
    }
    const bool valid = (frame.op == IpcOp::Hello && !ready) || (frame.op == IpcOp::Msg && ready);
    if (!valid) {
        OLM_LOG(3, "Ipc", "ipc client %s broke the protocol, closing", Esc(name).c_str());
        olm::CPlainMutexLockUtil lock(&mutex);
        client.closing = true;
        return;
    }
    if (frame.op == IpcOp::Hello) {
        {
            olm::CPlainMutexLockUtil lock(&mutex);
            if (NamedCount() >= limits.maxClients) {
                OLM_LOG(3, "Ipc", "ipc client limit of %zu reached, refused %s", limits.maxClients,
                        Esc(frame.name).c_str());
                client.closing = true;
                return;
            }
            client.name = frame.name;
            client.ready = true;
        }
        OLM_LOG(4, "Ipc", "ipc client %s connected", Esc(frame.name).c_str());
        IpcFrame answer;
        answer.op = IpcOp::Ready;
        Queue(client, answer);
        return;
    }
    std::vector<IpcFrame> one;
    one.push_back(std::move(frame));
    DeliverBatch(client, one);
}

bool CIpc::Impl::IsReady(LocalClient& client) {
    olm::CPlainMutexLockUtil lock(&mutex);
    return client.ready;
}

void CIpc::Impl::DeliverBatch(LocalClient& client, std::vector<IpcFrame>& batch) {
    if (batch.empty()) {
        return;
    }
    std::string name;
    {
        olm::CPlainMutexLockUtil lock(&mutex);
        name = client.name;
    }
    std::vector<IpcMsgInfo> msgs(batch.size());
    std::vector<const IpcMsgInfo*> pointers;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        IpcMsgInfo& msg = msgs[i];
        msg.bWithObjId = batch[i].bWithObjId;
        msg.nPriority = batch[i].priority;
        msg.strSender = name; // the hello name, never what the frame claims
        msg.strType = std::move(batch[i].type);
        msg.strData = std::move(batch[i].data);
        msg.strObjId = std::move(batch[i].objId);
        pointers.push_back(&msg);
    }
    const std::vector<IpcMsgResult> results = router.DeliverMessages(pointers);
    std::string acks;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        IpcFrame ack;
        ack.op = IpcOp::Ack;
        ack.seq = batch[i].seq;
        ack.result = IpcMsgResultName(results[i]);
        acks += EncodeIpcFrame(ack);
    }
    batch.clear();
    QueueBytes(client, std::move(acks));
}

// Lists connections, not distinct names: two clients that both said hello as "a" give "a" twice.
std::vector<std::string> CIpc::Impl::NamedClients() {
    olm::CPlainMutexLockUtil lock(&mutex);
    std::vector<std::string> names;
    for (const auto& entry : clients) {
        if (entry.second->ready) {
            names.push_back(entry.second->name);
        }
    }
    return names;
}

void CIpc::Impl::AnswerStatus(LocalClient& client, bool json) {
    const std::vector<std::string> named = NamedClients();
    IpcFrame answer;
    answer.op = IpcOp::Status;
    CSessionStatus::enState state = CSessionStatus::STATE_DISCONNECTED;
    answer.data = CSessionStatus::Report(json, named, &state);
    answer.type = CSessionStatus::StateName(state);
    olm::CStringUtil::MakeValidUtf8(answer.data); // client names are peer text
    Queue(client, answer);
}

void CIpc::Impl::Queue(LocalClient& client, const IpcFrame& frame) {
    QueueBytes(client, EncodeIpcFrame(frame));
}

void CIpc::Impl::QueueBytes(LocalClient& client, std::string bytes) {
    const Chunk chunk = MakeChunk(std::move(bytes));
    olm::CPlainMutexLockUtil lock(&mutex);
    Enqueue(client, chunk);
    BoundHeldBytes();
}

CIpc::Impl::Chunk CIpc::Impl::MakeChunk(std::string bytes) {
    const std::size_t size = bytes.size();
    std::shared_ptr<std::atomic<std::size_t>> counter = heldBytes;
    counter->fetch_add(size);
    return Chunk(new std::string(std::move(bytes)), [counter, size](const std::string* held) {
        counter->fetch_sub(size);
        delete held;
    });
}

void CIpc::Impl::Enqueue(LocalClient& client, const Chunk& chunk) {
    if (client.closing) {
        return;
    }
    if (client.outBytes + chunk->size() > kMaxPendingOutBytes) {
        OLM_LOG(3, "Ipc", "ipc client %s does not read, closing", Esc(client.name).c_str());
        MarkClosing(client);
        return;
    }
    client.out.push_back(chunk);
    client.outBytes += chunk->size();
}

// What waits for a client that is closed is dropped at once, so it no longer
// counts against the others.
void CIpc::Impl::MarkClosing(LocalClient& client) {
    client.closing = true;
    client.out.clear();
    client.outOffset = 0;
    client.outBytes = 0;
}

void CIpc::Impl::BoundHeldBytes() {
    for (auto& entry : clients) {
        if (entry.second->closing) {
            MarkClosing(*entry.second);
        }
    }
    while (heldBytes->load() > limits.maxHeldBytes) {
        LocalClient* furthest = nullptr;
        for (auto& entry : clients) {
            if (furthest == nullptr || entry.second->outBytes > furthest->outBytes) {
                furthest = entry.second.get();
            }
        }
        if (furthest == nullptr || furthest->outBytes == 0) {
            return; // only frames being encoded right now
        }
        OLM_LOG(3, "Ipc",
                "ipc clients are owed %zu bytes, over %zu: closing %s, furthest behind with %zu",
                heldBytes->load(), limits.maxHeldBytes, Esc(furthest->name).c_str(),
                furthest->outBytes);
        MarkClosing(*furthest);
    }
}

void CIpc::Impl::Flush(LocalClient& client) {
    olm::CPlainMutexLockUtil lock(&mutex);
    while (!client.out.empty() && !client.closing) {
        iovec parts[kMaxWriteChunks];
        int count = 0;
        std::size_t offset = client.outOffset;
        for (auto it = client.out.begin(); it != client.out.end() && count < kMaxWriteChunks;
             ++it, ++count, offset = 0) {
            parts[count].iov_base = const_cast<char*>((*it)->data() + offset);
            parts[count].iov_len = (*it)->size() - offset;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(client.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                MarkClosing(client);
            }
            return;
        }
        client.outBytes -= static_cast<std::size_t>(n);
        while (n > 0) {
            const std::size_t left = client.out.front()->size() - client.outOffset;
            if (static_cast<std::size_t>(n) < left) {
                client.outOffset += static_cast<std::size_t>(n);
                break;
            }
            n -= static_cast<ssize_t>(left);
            client.out.pop_front();
            client.outOffset = 0;
        }
    }
}

// Removes the marked clients under the lock, but logs and tells the router after releasing it, so
// that a receiver of the event can use this class.
void CIpc::Impl::CloseMarked() {
    std::vector<std::string> closed, gone;
    {
        olm::CPlainMutexLockUtil lock(&mutex);
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->second->closing) {
                ++it;
                continue;
            }
            // A connection that never said hello leaves without a log line or an event here.
            if (it->second->ready) {
                closed.push_back(it->second->name);
            }
            it = clients.erase(it);
        }
        // A name is gone only when no connection that said hello with it remains
        // (a client that reconnects under its own name keeps it).
        for (const std::string& name : closed) {
            const bool held = std::any_of(clients.begin(), clients.end(), [&](const auto& e) {
                return e.second->ready && e.second->name == name;
            });
            // If both connections named "a" close in the same pass, the event is still sent once.
            if (!held && std::find(gone.begin(), gone.end(), name) == gone.end()) {
                gone.push_back(name);
            }
        }
    }
    for (const std::string& name : closed) {
        OLM_LOG(4, "Ipc", "ipc client %s disconnected", Esc(name).c_str());
    }
    for (const std::string& name : gone) {
        router.DeliverEvent(IPC_EVENT_CLIENT_GONE, name);
    }
}

// Used once the service thread has ended. Unlike CloseMarked it sends no gone events.
void CIpc::Impl::CloseAll() {
    olm::CPlainMutexLockUtil lock(&mutex);
    clients.clear();
}

CIpc::CIpc() : m_impl(std::make_unique<Impl>()) {}

CIpc::~CIpc() {
    // The thread works on the Impl, so it has to end before that is destroyed.
    StopServer();
}

bool CIpc::RegVirtualClient(CIpcClientPriIntf* client) {
    return m_impl->router.Register(client);
}

bool CIpc::UnRegVirtualClient(CIpcClientPriIntf* client) {
    return m_impl->router.Unregister(client);
}

bool CIpc::RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                        const std::set<std::string>& names, bool excludeTypes, bool wantEvents) {
    // An exception from the router is reported to the caller as a plain failure.
    try {
        return m_impl->router.Subscribe(client, types, names, excludeTypes, wantEvents);
    } catch (...) {
        return false;
    }
}

bool CIpc::SendIpcMsg(const std::string& clientName, const std::string& type,
                      const std::string& data) {
    if (clientName.empty() || type.empty() || !m_impl->running.load()) {
        return false;
    }
    try {
        // Local clients may parse strictly: whatever the server sent, each
        // ill-formed sequence reaches them as U+FFFD.
        IpcFrame frame;
        frame.op = IpcOp::Msg;
        frame.sender = olm::CStringUtil::s2s_utf8(clientName);
        frame.type = olm::CStringUtil::s2s_utf8(type);
        frame.data = olm::CStringUtil::s2s_utf8(data);
        std::string bytes = EncodeIpcFrame(frame);
        // Local clients refuse a longer frame and would stop reading altogether.
        if (bytes.size() - kIpcFrameHeaderBytes > kIpcMaxFrameBytes) {
            OLM_LOG(3, "Ipc", "ipc message %s of %zu bytes exceeds the frame limit, not sent",
                    Esc(type).c_str(), data.size());
            return false;
        }
        {
            // One copy of the frame, shared by every client it waits for.
            const Impl::Chunk chunk = m_impl->MakeChunk(std::move(bytes));
            olm::CPlainMutexLockUtil lock(&m_impl->mutex);
            for (auto& entry : m_impl->clients) {
                if (entry.second->ready) {
                    m_impl->Enqueue(*entry.second, chunk);
                }
            }
            m_impl->BoundHeldBytes();
        }
        m_impl->Wake();
        return true;
    } catch (...) {
        return false;
    }
}

bool CIpc::StartServer(const std::string& path) {
    olm::CPlainMutexLockUtil lock(&m_impl->serverMutex);
    // A joinable thread means that the server was started and not yet stopped, so a second start
    // changes nothing.
    if (m_impl->thread.joinable()) {
        return false;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    m_impl->wakeRead.reset(pipeFds[0]);
    m_impl->wakeWrite.reset(pipeFds[1]);
    // Copied only here, so the service thread can read its limits without a lock and SetLimits has
    // no effect on a running server.
    m_impl->limits = m_impl->nextLimits;
    m_impl->acceptPausedUntilMs = -1;
    m_impl->acceptBackoffMs = kAcceptBackoffMs;
    m_impl->acceptFailures.store(0);
    // Running before a client can connect: the first answer to a quick client
    // must not be refused.
    m_impl->running.store(true);
    m_impl->listenFd = Listen(path);
    if (!m_impl->listenFd.valid()) {
        // The early switch to running is undone on failure, so that SendIpcMsg refuses again.
        m_impl->running.store(false);
        return false;
    }
    m_impl->path = path;
    // An earlier StopServer left this true, and the new thread would end at once.
    m_impl->stop.store(false);
    try {
        m_impl->thread = std::thread([this] { m_impl->Run(); });
    } catch (...) {
        // Without a thread nobody would serve the socket, so it is closed and its file removed.
        m_impl->running.store(false);
        m_impl->listenFd.reset();
        ::unlink(path.c_str());
        return false;
    }
    if (m_impl->startHook) {
        // Runs with serverMutex held while the service thread is already at work, so the hook must
        // not start or stop the server or set limits.
        m_impl->startHook();
    }
    OLM_LOG(4, "Ipc", "ipc service listening on %s", path.c_str());
    return true;
}

// New messages are refused first, then the thread is told to stop. Only after the join are the
// clients, the sockets and the pipe released, because the thread uses them without a lock. Calling
// it again does nothing.
void CIpc::StopServer() {
    olm::CPlainMutexLockUtil lock(&m_impl->serverMutex);
    if (!m_impl->thread.joinable()) {
        return;
    }
    m_impl->running.store(false);
    m_impl->stop.store(true);
    // Comes after the stop flag, so that the woken thread finds it set.
    m_impl->Wake();
    m_impl->thread.join();
    m_impl->CloseAll();
    m_impl->listenFd.reset();
    ::unlink(m_impl->path.c_str());
    m_impl->wakeRead.reset();
    m_impl->wakeWrite.reset();
}

unsigned CIpc::LocalClientCount() {
    return static_cast<unsigned>(m_impl->NamedClients().size());
}

// Admits root and the user the service itself runs as; every other local user is refused.
bool CIpc::IsPeerUidAllowed(unsigned int peerUid, unsigned int ownUid) {
    return peerUid == ownUid || peerUid == 0;
}

// Takes effect at the next StartServer.
void CIpc::SetLimits(const Limits& limits) {
    olm::CPlainMutexLockUtil lock(&m_impl->serverMutex);
    m_impl->nextLimits = limits;
}

void CIpc::SetStartHookForTest(std::function<void()> hook) {
    olm::CPlainMutexLockUtil lock(&m_impl->serverMutex);
    m_impl->startHook = std::move(hook);
}

unsigned long CIpc::AcceptFailuresForTest() const {
    return m_impl->acceptFailures.load();
}
