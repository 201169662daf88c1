// The local intake: local clients send 1 KiB messages to the host's IPC service
// and each waits for the acknowledgement of one before it sends the next. The
// service delivers them to the session object, which queues every one (its
// outgoing buffer is emptied as fast as it fills, so every acknowledgement says
// "queued"). The floor: a minimal relay on the same kind of socket that polls,
// reads, finds each frame's sequence number and writes its acknowledgement, with
// the same clients in the same run. Both report the wall time per acknowledged
// message over all clients (us_per_msg), with 1, 8 and 32 clients. Budgets:
// bench/ipc_intake.budgets.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/IpcWire.h"
#include "host/OnlineClientConf.h"
#include "olm/ToolUtil.h"
#include "olm/UniqueFd.h"
#include "session/NetWork.h"

namespace {

constexpr std::size_t kPayloadBytes = 1024;
int g_messagesPerRun = 20000; // over all clients; --quick shortens it

std::string g_root;

bool WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t wrote = ::write(fd, data, n);
        if (wrote <= 0) {
            return false;
        }
        data += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool ReadAll(int fd, char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, data, n);
        if (got <= 0) {
            return false;
        }
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One frame's body, or empty on a read failure.
std::string ReadFrame(int fd) {
    unsigned char header[kIpcFrameHeaderBytes];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header))) {
        return std::string();
    }
    const std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                               (std::size_t(header[2]) << 8) | header[3];
    std::string body(length, '\0');
    return ReadAll(fd, &body[0], length) ? body : std::string();
}

olm::CUniqueFd ConnectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    olm::CUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return olm::CUniqueFd();
    }
    return fd;
}

// A local client: says hello, then sends `count` messages one acknowledgement at a
// time. False when an answer is missing or is not a "queued" acknowledgement.
bool RunClient(const std::string& path, int index, int count, std::atomic<int>& ready,
               std::atomic<bool>& go) {
    olm::CUniqueFd fd = ConnectTo(path);
    IpcFrame hello;
    hello.op = IpcOp::Hello;
    hello.name = "bench_client_" + std::to_string(index);
    const std::string helloBytes = EncodeIpcFrame(hello);
    const bool greeted = fd.valid() && WriteAll(fd.get(), helloBytes.data(), helloBytes.size()) &&
                         !ReadFrame(fd.get()).empty();
    IpcFrame msg;
    msg.op = IpcOp::Msg;
    msg.type = "T_MSG_BENCH_INTAKE";
    msg.data.assign(kPayloadBytes, 'a');
    msg.bWithObjId = true;
    msg.objId = "bench";
    msg.seq = static_cast<uint64_t>(index) + 1;
    const std::string bytes = EncodeIpcFrame(msg);
    ++ready;
    while (!go.load()) {
        std::this_thread::yield();
    }
    bool ok = greeted;
    for (int i = 0; ok && i < count; ++i) {
        ok = WriteAll(fd.get(), bytes.data(), bytes.size());
        const std::string ack = ok ? ReadFrame(fd.get()) : std::string();
        ok = ack.find("\"queued\"") != std::string::npos;
    }
    return ok;
}

// Runs `clients` clients until each has sent its share; the wall time per
// acknowledged message in microseconds, or a negative value on a failure.
double TimeClients(const std::string& path, int clients) {
    const int each = std::max(1, g_messagesPerRun / clients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            if (!RunClient(path, i, each, ready, go)) {
                ++failed;
            }
        });
    }
    while (ready.load() < clients) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return failed.load() == 0 ? spent.count() / (static_cast<double>(each) * clients) : -1;
}

// The floor: one thread that polls the listening socket and its clients, reads
// what has come, and answers each complete frame with an acknowledgement of its
// sequence number. It checks nothing else.
class MinimalRelay {
  public:
    explicit MinimalRelay(const std::string& path) : m_stop(::eventfd(0, EFD_CLOEXEC)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ::unlink(path.c_str());
        m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::bind(m_listen.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(m_listen.get(), 64) == 0) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~MinimalRelay() {
        const uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof(one));
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool Running() const { return m_thread.joinable(); }

  private:
    struct Client {
        olm::CUniqueFd fd;
        std::string in;
    };

    void Run() {
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<pollfd> fds;
        std::vector<char> buffer(64 * 1024);
        while (true) {
            fds.assign({{m_stop.get(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}});
            for (const auto& client : clients) {
                fds.push_back({client->fd.get(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0) {
                return;
            }
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (fds[i + 2].revents != 0) {
                    const ssize_t got = ::read(clients[i]->fd.get(), buffer.data(), buffer.size());
                    if (got > 0) {
                        clients[i]->in.append(buffer.data(), static_cast<std::size_t>(got));
                        Answer(*clients[i]);
                    }
                }
            }
            if (fds[1].revents != 0) {
                olm::CUniqueFd fd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (fd.valid()) {
                    clients.push_back(std::make_unique<Client>(Client{std::move(fd), {}}));
                }
            }
        }
    }

    static void Answer(Client& client) {
        std::string out;
        std::size_t at = 0;
        while (client.in.size() - at >= kIpcFrameHeaderBytes) {
            const auto* h = reinterpret_cast<const unsigned char*>(client.in.data() + at);
            const std::size_t length = (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) |
                                       (std::size_t(h[2]) << 8) | h[3];
            if (client.in.size() - at - kIpcFrameHeaderBytes < length) {
                break;
            }
            const char* body = client.in.data() + at + kIpcFrameHeaderBytes;
            const char* seq = static_cast<const char*>(::memmem(body, length, "\"seq\":", 6));
            const unsigned long long number =
                seq != nullptr ? std::strtoull(seq + 6, nullptr, 10) : 0;
            char ack[96];
            const int n =
                std::snprintf(ack + kIpcFrameHeaderBytes, sizeof(ack) - kIpcFrameHeaderBytes,
                              "{\"op\":\"ack\",\"seq\":%llu,\"result\":\"queued\"}", number);
            ack[0] = ack[1] = ack[2] = 0;
            ack[3] = static_cast<char>(n);
            out.append(ack, kIpcFrameHeaderBytes + static_cast<std::size_t>(n));
            at += kIpcFrameHeaderBytes + length;
        }
        client.in.erase(0, at);
        if (!out.empty()) {
            WriteAll(client.fd.get(), out.data(), out.size());
        }
    }

    olm::CUniqueFd m_stop, m_listen;
    std::thread m_thread;
};

// The host's side: the IPC service with the session object registered, whose
// outgoing buffer a drainer empties every millisecond (at 100,000 messages a
// second a hundred wait at most, far from the buffer's limits).
class Host {
  public:
    Host() {
        olm::CToolUtil::SetApplicationDirPath(g_root);
        CSingleton<COnlineClientConf>::NewInstance();
        m_ipc = CSingleton<CIpc>::NewInstance();
        m_path = g_root + "/host.sock";
        m_started = m_ipc->StartServer(m_path);
        m_net = std::make_unique<CNetWork>(false);
        m_drainer = std::thread([this] { Drain(); });
    }
    ~Host() {
        m_stop = true;
        m_drainer.join();
        m_net.reset();
        m_ipc->StopServer();
        CSingleton<CIpc>::RemoveInstance();
        CSingleton<COnlineClientConf>::RemoveInstance();
    }
    bool Started() const { return m_started; }
    const std::string& Path() const { return m_path; }

  private:
    void Drain() {
        CTcpMessageBuffer& buffer = m_net->SendBufferForTest();
        while (!m_stop.load()) {
            __SendMessage message;
            unsigned priority = 0;
            while (buffer.MarkSendMessage(message, priority)) {
                buffer.UnmarkSendingMessage(priority, MESSAGE_SENT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    CIpc* m_ipc = nullptr;
    std::string m_path;
    bool m_started = false;
    std::unique_ptr<CNetWork> m_net;
    std::atomic<bool> m_stop{false};
    std::thread m_drainer;
};

void Report(benchmark::State& state, double usPerMsg) {
    if (usPerMsg < 0) {
        state.SkipWithError("a client missed a \"queued\" acknowledgement");
        return;
    }
    state.SetIterationTime(usPerMsg / 1e6);
    state.counters["us_per_msg"] = usPerMsg;
}

void BM_IntakeFloor(benchmark::State& state) {
    const std::string path = g_root + "/floor.sock";
    MinimalRelay relay(path);
    if (!relay.Running()) {
        state.SkipWithError("the minimal relay did not start");
        return;
    }
    for (auto _ : state) {
        Report(state, TimeClients(path, static_cast<int>(state.range(0))));
    }
}

void BM_Intake(benchmark::State& state) {
    Host host;
    if (!host.Started()) {
        state.SkipWithError("the IPC service did not start");
        return;
    }
    for (auto _ : state) {
        Report(state, TimeClients(host.Path(), static_cast<int>(state.range(0))));
    }
}

} // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_messagesPerRun = 4000;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    char root[] = "/tmp/bench-intake-XXXXXX";
    if (::mkdtemp(root) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    g_root = root;
    std::error_code error;
    std::filesystem::create_directory(g_root + "/conf", error);
    if (FILE* file = std::fopen((g_root + "/conf/network_config").c_str(), "w")) {
        std::fclose(file);
    }
    // Each floor right before its figure, with the same clients.
    for (int clients : {1, 8, 32}) {
        benchmark::RegisterBenchmark("BM_IntakeFloor", BM_IntakeFloor)
            ->Arg(clients)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_Intake", BM_Intake)
            ->Arg(clients)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_root, error);
    return 0;
}
