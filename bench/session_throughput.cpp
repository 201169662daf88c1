// End to end on the real programs, tarvo-host with the module against
// tarvo-refserver on 127.0.0.1 (budgets: bench/session_throughput.budgets):
// - throughput: with network_loop_time = 1, how many queued messages per second
//   reach the server, against the design limit of two per loop (2000/s). The
//   messages are queued over local IPC while the server holds the login response
//   back, so they all wait behind the login gate and leave back to back once it
//   opens; the rate is taken from the server's arrival times.
// - latency: at the default loop time, from the local client's send (the IPC
//   client tarvo-ipc uses) to the server's record, for messages sent evenly over
//   the phases of the loop.
// - idle cost: with the default loop time, the connected host's CPU over 60 idle
//   seconds beside that of a bare thread waking at the loop period over the same
//   seconds, and its RSS beside the RSS of bench-idle-floor, which maps the same
//   shared libraries, initialises OpenSSL and sleeps.
// - replay: 100,000 spooled messages of 1 KiB restored by a new host drain at
//   network_loop_time = 1, against the design limit, and the host's RSS while
//   it drains against a host without the spool holding a full buffer.
// - over TLS (tarvo-refserver --tls, t_srv_tls=1): the throughput again, the
//   host's CPU per relayed 1 KiB message against plain, the idle cost against a
//   plain host measured beside it, and the handshake's time and client CPU.
// --quick runs shorter forms of all of them. Every program is started on its own
// and stopped by its PID.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "host/IpcClient.h"
#include "olm/TcpClientSession.h"
#include "support/ChildProcess.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kLoopTimeMs = 1;
constexpr double kDesignLimitPerSecond = 2.0 * 1000.0 / kLoopTimeMs;
constexpr int kLoginDelayMs = 5000;
constexpr int kDefaultLoopTimeMs = 100;
constexpr long kFullBufferMessages = 4000; // the buffer's count limit at queue_size_ratio 1

// Sizes of the full form; --quick shortens them.
constexpr int kFullQueuedMessages = 3000;
int g_queuedMessages = kFullQueuedMessages;
int g_latencyMessages = 150;
int g_relayMessages = 4000;
int g_handshakes = 100;
std::chrono::seconds g_idleTime = 60s;
constexpr int kFullReplayMessages = 100000;
int g_replayMessages = kFullReplayMessages;
// network_config lines the host gets beyond the defaults (the spool variants).
std::string g_extraConfig;

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct stArrival {
    int64_t timeMs;
    std::string type;
    std::string payload;
};

std::vector<stArrival> ReadArrivals(const std::string& path) {
    std::vector<stArrival> all;
    std::istringstream lines(tarvo_test::ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("time") &&
            doc["time"].IsInt64() && doc.HasMember("type") && doc["type"].IsString() &&
            doc.HasMember("payload") && doc["payload"].IsString()) {
            all.push_back(
                {doc["time"].GetInt64(), doc["type"].GetString(), doc["payload"].GetString()});
        }
    }
    return all;
}

bool Arrived(const std::string& receivedPath, const std::string& type) {
    for (const stArrival& a : ReadArrivals(receivedPath)) {
        if (a.type == type) {
            return true;
        }
    }
    return false;
}

int ReadTcpPort(const std::string& path) {
    rapidjson::Document doc;
    doc.Parse(tarvo_test::ReadFile(path).c_str());
    return !doc.HasParseError() && doc.IsObject() && doc.HasMember("tcp_port") &&
                   doc["tcp_port"].IsInt()
               ? doc["tcp_port"].GetInt()
               : 0;
}

// A temporary run directory with a server and a host in it; with `tls` the
// session runs inside TLS, the host trusting the server's root.
class CRun {
  public:
    explicit CRun(bool tls = false) : m_root(m_dir.path()), m_tls(tls) {}

    bool StartServer(const std::vector<std::string>& extra, std::string& error) {
        std::vector<std::string> args = {tarvo_e2e::Bin("tarvo-refserver"), "--dir", ServerDir(),
                                         "--tcp-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (m_tls) {
            args.push_back("--tls");
        }
        if (m_root.empty() ||
            !m_server.Start(args, m_root + "/server.out", m_root + "/server.log") ||
            !tarvo_test::WaitFor([&] { return ReadTcpPort(ServerDir() + "/ports.json") > 0; },
                                 30s)) {
            error =
                "tarvo-refserver did not start: " + tarvo_test::ReadFile(m_root + "/server.log");
            return false;
        }
        m_port = ReadTcpPort(ServerDir() + "/ports.json");
        return true;
    }

    // loopTimeMs 0: the default loop time.
    bool StartHost(int loopTimeMs, std::string& error) {
        std::string config = "t_srv_domain=127.0.0.1\nt_srv_port=" + std::to_string(m_port) +
                             "\nverify_uuid=0\nnew_mode=0\nserver_public_key=" + ServerDir() +
                             "/server_public.pem\n";
        if (loopTimeMs > 0) {
            config += "network_loop_time=" + std::to_string(loopTimeMs) + "\n";
        }
        config += g_extraConfig;
        if (m_tls) {
            config += "t_srv_tls=1\nt_srv_tls_ca=" + ServerDir() + "/root.crt\n";
        }
        const std::string socket = AppDir() + "/run/ipc.sock";
        if (!tarvo_test::WriteFile(AppDir() + "/conf/network_config", config) ||
            !tarvo_test::WriteFile(m_root + "/install/globalcfg/.keep", "") ||
            !tarvo_test::WriteFile(m_root + "/install/tarvo_update/.keep", "") ||
            !m_host.Start({tarvo_e2e::Bin("tarvo-host"), "--app-dir", AppDir(), "--log-level", "3"},
                          m_root + "/host.out", m_root + "/host.log") ||
            !tarvo_test::WaitFor(
                [&] {
                    struct stat st {};
                    return ::stat(socket.c_str(), &st) == 0;
                },
                20s)) {
            error = "tarvo-host did not start: " + tarvo_test::ReadFile(m_root + "/host.log");
            return false;
        }
        return true;
    }

    // A server and a host with default settings, once the login exchange is over.
    bool StartLoggedIn(std::string& error, int loopTimeMs = 0) {
        if (!StartServer({}, error) || !StartHost(loopTimeMs, error)) {
            return false;
        }
        if (!tarvo_test::WaitFor([&] { return Arrived(Received(), "T_MSG_PULL_FILE_CONF"); },
                                 30s)) {
            error = "the host did not log in";
            return false;
        }
        return true;
    }

    int StopHost() { return m_host.Stop(); }
    int StopServer() { return m_server.Stop(); }

    std::string ServerDir() const { return m_root + "/server"; }
    std::string AppDir() const { return m_root + "/install/client/app"; }
    std::string Received() const { return ServerDir() + "/received.jsonl"; }
    pid_t HostPid() const { return m_host.Pid(); }
    int Port() const { return m_port; }

  private:
    tarvo_test::TempDir m_dir; // outlives the programs, which stop first
    std::string m_root;
    tarvo_e2e::CChildProcess m_server;
    tarvo_e2e::CChildProcess m_host;
    int m_port = 0;
    bool m_tls;
};

// CPU time of a process in seconds, from its CPU-time clock (nanosecond
// resolution; /proc's tick counts are too coarse for a budget of 0.05%).
double CpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A "Name:   N kB" line of a /proc file of the process, in MiB, or -1.
double ProcKiBLineMiB(pid_t pid, const std::string& file, const std::string& name) {
    std::istringstream lines(tarvo_test::ReadFile("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stod(line.substr(name.size() + 1)) / 1024.0;
        }
    }
    return -1;
}

double RssMiB(pid_t pid) {
    return ProcKiBLineMiB(pid, "status", "VmRSS");
}

void QueuedMessageThroughput(benchmark::State& state, bool tls) {
    for (auto _ : state) {
        CRun run(tls);
        std::string error;
        if (!run.StartServer({"--login-delay-ms", std::to_string(kLoginDelayMs)}, error) ||
            !run.StartHost(kLoopTimeMs, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (!tarvo_test::WaitFor([&] { return Arrived(run.Received(), "T_MSG_LOGIN"); }, 30s)) {
            state.SkipWithError("no login at the server");
            return;
        }
        // Queue everything while the login gate holds it back.
        const auto fillStart = SteadyClock::now();
        CIpcClient feeder;
        if (!feeder.Connect(run.AppDir() + "/run/ipc.sock", "bench_feeder", 5000, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::printf("throughput: queueing %d messages behind the login gate\n", g_queuedMessages);
        for (int i = 0; i < g_queuedMessages; ++i) {
            const std::string data = "{\"type\":\"T_MSG_BENCH\",\"n\":" + std::to_string(i) +
                                     ",\"pad\":\"" + std::string(200, 'x') + "\"}";
            if (!feeder.Send("T_MSG_BENCH", data, 5000, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        const double fillSeconds =
            std::chrono::duration<double>(SteadyClock::now() - fillStart).count();
        if (Arrived(run.Received(), "T_MSG_OS_VERSION")) {
            state.SkipWithError("the login opened before the queue was full; raise the delay");
            return;
        }
        const bool all = tarvo_test::WaitFor(
            [&] {
                int count = 0;
                for (const stArrival& a : ReadArrivals(run.Received())) {
                    count += a.type == "T_MSG_BENCH" ? 1 : 0;
                }
                return count >= g_queuedMessages;
            },
            60s);
        if (!all) {
            state.SkipWithError("not every queued message reached the server");
            return;
        }
        int64_t first = 0, last = 0;
        int count = 0;
        for (const stArrival& a : ReadArrivals(run.Received())) {
            if (a.type == "T_MSG_BENCH") {
                first = count == 0 ? a.timeMs : first;
                last = a.timeMs;
                ++count;
            }
        }
        const double seconds = static_cast<double>(last - first) / 1000.0;
        const double rate = seconds > 0 ? (count - 1) / seconds : 0;
        state.SetIterationTime(seconds);
        state.counters["messages"] = count;
        state.counters["msgs_per_s"] = rate;
        state.counters["design_limit_per_s"] = kDesignLimitPerSecond;
        state.counters["pct_of_limit"] = 100.0 * rate / kDesignLimitPerSecond;
        state.counters["fill_s"] = fillSeconds;
        std::printf("throughput%s: %d messages in %.3f s = %.0f/s, %.1f%% of the design limit "
                    "%.0f/s\n",
                    tls ? " over TLS" : "", count, seconds, rate,
                    100.0 * rate / kDesignLimitPerSecond, kDesignLimitPerSecond);
    }
}

void BM_QueuedMessageThroughput(benchmark::State& state) {
    QueuedMessageThroughput(state, false);
}

void BM_QueuedMessageThroughputTls(benchmark::State& state) {
    QueuedMessageThroughput(state, true);
}

// The shared libraries a process has mapped, in the order they appear.
std::vector<std::string> MappedLibraries(pid_t pid) {
    std::vector<std::string> libraries;
    std::set<std::string> seen;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos && path.find("/ld-linux") == std::string::npos &&
            seen.insert(path).second) {
            libraries.push_back(path);
        }
    }
    return libraries;
}

// RSS of bench-idle-floor with these libraries loaded, or -1.
double FloorRssMiB(const std::vector<std::string>& libraries, const std::string& dir) {
    std::vector<std::string> args = {tarvo_e2e::Bin("bench-idle-floor")};
    args.insert(args.end(), libraries.begin(), libraries.end());
    tarvo_e2e::CChildProcess floor;
    const std::string out = dir + "/floor.out";
    if (!floor.Start(args, out, dir + "/floor.err") ||
        !tarvo_test::WaitFor([&] { return tarvo_test::ReadFile(out).find("ready") == 0; }, 20s)) {
        return -1;
    }
    std::this_thread::sleep_for(1s);
    return RssMiB(floor.Pid());
}

// Each thread's CPU time (ns, from schedstat) and context switches, by thread id.
struct stThreadUse {
    std::string name;
    double cpuNs = 0;
    double switches = 0;
};

std::map<std::string, stThreadUse> ThreadUses(pid_t pid) {
    std::map<std::string, stThreadUse> uses;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string dir = task.path().string();
        stThreadUse use;
        use.name = tarvo_test::ReadFile(dir + "/comm");
        use.name.erase(use.name.find_last_not_of('\n') + 1);
        std::istringstream(tarvo_test::ReadFile(dir + "/schedstat")) >> use.cpuNs;
        std::istringstream status(tarvo_test::ReadFile(dir + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                use.switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
        uses[task.path().filename().string()] = use;
    }
    return uses;
}

// Where an idle host's CPU goes: each thread's share and wake-ups a second
// between two snapshots, the busiest first.
void PrintThreadUses(const std::map<std::string, stThreadUse>& before,
                     const std::map<std::string, stThreadUse>& after, double wall) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [tid, use] : after) {
        const auto was = before.find(tid);
        const double cpu = use.cpuNs - (was == before.end() ? 0 : was->second.cpuNs);
        const double switches = use.switches - (was == before.end() ? 0 : was->second.switches);
        char row[160];
        std::snprintf(row, sizeof(row),
                      "idle:   thread %-16s %8.1f us/s %6.2f wakes/s %6.1f us/wake",
                      use.name.c_str(), cpu / 1e3 / wall, switches / wall,
                      switches > 0 ? cpu / 1e3 / switches : 0.0);
        rows.emplace_back(cpu, row);
    }
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& row : rows) {
        if (row.first > 0) {
            std::printf("%s\n", row.second.c_str());
        }
    }
}

void BM_IdleConnectedHost(benchmark::State& state) {
    for (auto _ : state) {
        CRun run;
        std::string error;
        if (!run.StartLoggedIn(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        // The CPU floor, measured over the same seconds: a bare thread waking at
        // the host's loop period.
        tarvo_e2e::CChildProcess waker;
        const std::string wakerOut = run.AppDir() + "/waker.out";
        if (!waker.Start({tarvo_e2e::Bin("bench-idle-floor"), "--wake-ms",
                          std::to_string(kDefaultLoopTimeMs)},
                         wakerOut, run.AppDir() + "/waker.err") ||
            !tarvo_test::WaitFor([&] { return tarvo_test::ReadFile(wakerOut).find("ready") == 0; },
                                 20s)) {
            state.SkipWithError("the CPU floor program did not start");
            return;
        }
        std::this_thread::sleep_for(2s); // let start-up work settle
        const pid_t pid = run.HostPid();
        std::printf("idle: connected; measuring the host's CPU for %lld s\n",
                    static_cast<long long>(g_idleTime.count()));
        std::fflush(stdout);
        const double wakerBefore = CpuSeconds(waker.Pid());
        const double cpuBefore = CpuSeconds(pid);
        const auto threadsBefore = ThreadUses(pid);
        const auto start = SteadyClock::now();
        for (auto left = g_idleTime; left.count() > 0; left -= 10s) {
            std::this_thread::sleep_for(std::min<std::chrono::seconds>(left, 10s));
            if (left > 10s) {
                std::printf("idle: %lld s to go\n", static_cast<long long>((left - 10s).count()));
                std::fflush(stdout);
            }
        }
        const double cpuAfter = CpuSeconds(pid);
        const auto threadsAfter = ThreadUses(pid);
        const double wakerAfter = CpuSeconds(waker.Pid());
        const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
        const double cpuPercent = 100.0 * (cpuAfter - cpuBefore) / wall;
        const double floorCpuPercent = 100.0 * (wakerAfter - wakerBefore) / wall;
        const double rss = RssMiB(pid);
        const std::vector<std::string> libraries = MappedLibraries(pid);
        const double floorRss = FloorRssMiB(libraries, run.AppDir());
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = cpuPercent;
        state.counters["floor_cpu_pct_of_core"] = floorCpuPercent;
        state.counters["rss_mib"] = rss;
        state.counters["floor_rss_mib"] = floorRss;
        std::printf("idle: %.4f%% of one core over %.0f s (a bare thread waking every %d ms: "
                    "%.4f%%), RSS %.2f MiB; floor with the same %zu libraries %.2f MiB\n",
                    cpuPercent, wall, kDefaultLoopTimeMs, floorCpuPercent, rss, libraries.size(),
                    floorRss);
        PrintThreadUses(threadsBefore, threadsAfter, wall);
    }
}

// Context switches of every thread of a process so far: its wake-ups.
double WakeUps(pid_t pid) {
    double total = 0;
    for (const auto& [tid, use] : ThreadUses(pid)) {
        total += use.switches;
    }
    return total;
}

// A plain and a TLS session side by side, idle over the same time: what TLS
// adds to the host's RSS, CPU and wake-ups.
void BM_IdleTlsBesidePlain(benchmark::State& state) {
    for (auto _ : state) {
        CRun plain(false), tls(true);
        std::string error;
        if (!plain.StartLoggedIn(error) || !tls.StartLoggedIn(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(2s);
        const pid_t pids[2] = {plain.HostPid(), tls.HostPid()};
        double cpu[2], wakeups[2];
        for (int i = 0; i < 2; ++i) {
            cpu[i] = CpuSeconds(pids[i]);
            wakeups[i] = WakeUps(pids[i]);
        }
        std::printf("idle over TLS: measuring a plain and a TLS host for %lld s\n",
                    static_cast<long long>(g_idleTime.count()));
        std::fflush(stdout);
        const auto start = SteadyClock::now();
        std::this_thread::sleep_for(g_idleTime);
        const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
        for (int i = 0; i < 2; ++i) {
            cpu[i] = 100.0 * (CpuSeconds(pids[i]) - cpu[i]) / wall;
            wakeups[i] = (WakeUps(pids[i]) - wakeups[i]) * 60.0 / wall;
        }
        const double rss[2] = {RssMiB(pids[0]), RssMiB(pids[1])};
        // RSS split: file pages (the libraries' code, shared with every process
        // mapping them) and anonymous ones (heap, stacks: this process's alone);
        // PSS divides each shared page among the processes mapping it.
        double file[2], anon[2], pss[2];
        for (int i = 0; i < 2; ++i) {
            file[i] = ProcKiBLineMiB(pids[i], "status", "RssFile");
            anon[i] = ProcKiBLineMiB(pids[i], "status", "RssAnon");
            pss[i] = ProcKiBLineMiB(pids[i], "smaps_rollup", "Pss");
        }
        state.SetIterationTime(wall);
        state.counters["rss_over_plain_mib"] = rss[1] - rss[0];
        state.counters["rss_file_over_plain_mib"] = file[1] - file[0];
        state.counters["rss_anon_over_plain_mib"] = anon[1] - anon[0];
        state.counters["pss_over_plain_mib"] = pss[1] - pss[0];
        state.counters["cpu_pct_over_plain"] = cpu[1] - cpu[0];
        state.counters["wakeups_per_min_plain"] = wakeups[0];
        state.counters["wakeups_per_min_tls"] = wakeups[1];
        std::printf("idle over TLS: RSS %.2f MiB (plain %.2f), CPU %.4f%% (plain %.4f%%) of one "
                    "core, %.0f wake-ups a minute (plain %.0f)\n",
                    rss[1], rss[0], cpu[1], cpu[0], wakeups[1], wakeups[0]);
        std::printf("idle over TLS: above plain RSS %.3f MiB = file %.3f + anonymous %.3f; PSS "
                    "%.3f MiB\n",
                    rss[1] - rss[0], file[1] - file[0], anon[1] - anon[0], pss[1] - pss[0]);
    }
}

// The host's CPU per 1 KiB message relayed from a local client to the server,
// at loop time 1 (the loop's own passes counted in, alike for both).
void RelayCpu(benchmark::State& state, bool tls) {
    for (auto _ : state) {
        CRun run(tls);
        std::string error;
        if (!run.StartLoggedIn(error, kLoopTimeMs)) {
            state.SkipWithError(error.c_str());
            return;
        }
        CIpcClient client;
        if (!client.Connect(run.AppDir() + "/run/ipc.sock", "bench_relay", 5000, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const std::string pad(1024 - 40, 'r');
        const double before = CpuSeconds(run.HostPid());
        const auto start = SteadyClock::now();
        for (int i = 0; i < g_relayMessages; ++i) {
            const std::string data =
                "{\"type\":\"T_MSG_RELAY\",\"n\":" + std::to_string(i) + ",\"p\":\"" + pad + "\"}";
            if (!client.Send("T_MSG_RELAY", data, 5000, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        const bool all = tarvo_test::WaitFor(
            [&] {
                int count = 0;
                for (const stArrival& a : ReadArrivals(run.Received())) {
                    count += a.type == "T_MSG_RELAY" ? 1 : 0;
                }
                return count >= g_relayMessages;
            },
            120s, 50ms);
        const double cpu = CpuSeconds(run.HostPid()) - before;
        const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (!all) {
            state.SkipWithError("not every relayed message reached the server");
            return;
        }
        state.SetIterationTime(wall);
        state.counters["cpu_us_per_msg"] = cpu * 1e6 / g_relayMessages;
        std::printf("relay%s: %d messages of 1 KiB, host CPU %.1f us each, %.2f s\n",
                    tls ? " over TLS" : "", g_relayMessages, cpu * 1e6 / g_relayMessages, wall);
    }
}

void BM_RelayCpu(benchmark::State& state) {
    RelayCpu(state, false);
}

void BM_RelayCpuTls(benchmark::State& state) {
    RelayCpu(state, true);
}

// The client side of the handshake on loopback, the module's own transport
// against tarvo-refserver --tls: time per connect and this process's CPU.
void BM_TlsHandshake(benchmark::State& state) {
    for (auto _ : state) {
        CRun run(true);
        std::string error;
        if (!run.StartServer({}, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        olm::TlsClientConfig tls;
        tls.enabled = true;
        tls.caFile = run.ServerDir() + "/root.crt";
        tls.verifyName = "127.0.0.1";
        olm::CTcpClientSession session;
        session.SetTls(tls);
        std::vector<double> times;
        timespec cpuStart{}, cpuEnd{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
        for (int i = 0; i < g_handshakes; ++i) {
            const auto begin = SteadyClock::now();
            if (!session.Connect("127.0.0.1", run.Port())) {
                state.SkipWithError(session.LastErrorText().c_str());
                return;
            }
            times.push_back(
                std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count());
            session.Disconnect();
        }
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
        const double cpuMs = (static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e3 +
                              static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e6) /
                             g_handshakes;
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        state.SetIterationTime(median / 1000.0);
        state.counters["median_ms"] = median;
        state.counters["client_cpu_ms"] = cpuMs;
        std::printf("handshake: %d on loopback, median %.2f ms, client CPU %.2f ms each\n",
                    g_handshakes, median, cpuMs);
    }
}

// Percentile p (0-100) of sorted values, nearest rank.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return -1;
    }
    const auto rank =
        static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.5);
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void BM_SendLatency(benchmark::State& state) {
    for (auto _ : state) {
        CRun run;
        std::string error;
        if (!run.StartLoggedIn(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        CIpcClient client;
        if (!client.Connect(run.AppDir() + "/run/ipc.sock", "bench_latency", 5000, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::printf("latency: %d messages spread over the phases of the %d ms loop\n",
                    g_latencyMessages, kDefaultLoopTimeMs);
        std::fflush(stdout);
        // One send every 1.382 loop times: the sends' phases in the loop follow the
        // golden-ratio sequence, as evenly spread over the loop as a sample can be
        // whatever the loop's own phase, so the percentiles do not depend on luck.
        const auto gap = std::chrono::microseconds(kDefaultLoopTimeMs * 1382);
        const auto first = SteadyClock::now();
        std::vector<int64_t> sentMs;
        for (int i = 0; i < g_latencyMessages; ++i) {
            std::this_thread::sleep_until(first + i * gap);
            const std::string data =
                "{\"type\":\"T_MSG_BENCH_LATENCY\",\"n\":" + std::to_string(i) + "}";
            sentMs.push_back(WallMs());
            if (!client.Send("T_MSG_BENCH_LATENCY", data, 5000, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        std::vector<double> latencies;
        tarvo_test::WaitFor(
            [&] {
                latencies.clear();
                for (const stArrival& a : ReadArrivals(run.Received())) {
                    const std::size_t n = a.payload.find("\"n\":");
                    if (a.type != "T_MSG_BENCH_LATENCY" || n == std::string::npos) {
                        continue;
                    }
                    const int index = std::atoi(a.payload.c_str() + n + 4);
                    if (index >= 0 && index < static_cast<int>(sentMs.size())) {
                        latencies.push_back(static_cast<double>(a.timeMs - sentMs[index]));
                    }
                }
                return static_cast<int>(latencies.size()) >= g_latencyMessages;
            },
            10s);
        if (static_cast<int>(latencies.size()) < g_latencyMessages) {
            state.SkipWithError("not every message reached the server");
            return;
        }
        std::sort(latencies.begin(), latencies.end());
        const double median = Percentile(latencies, 50);
        const double p99 = Percentile(latencies, 99);
        state.SetIterationTime(median / 1000.0);
        state.counters["median_ms"] = median;
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = latencies.back();
        state.counters["loop_ms"] = kDefaultLoopTimeMs;
        std::printf(
            "latency: min %.0f, p10 %.0f, median %.0f, p90 %.0f, p99 %.0f, max %.0f ms over "
            "%zu messages\n",
            latencies.front(), Percentile(latencies, 10), median, Percentile(latencies, 90), p99,
            latencies.back(), latencies.size());
    }
}

// Queues `count` messages of 1 KiB over local IPC (with `untilFull`, up to the
// first the buffer has no room for); false with the reason.
bool QueueOneKiB(CRun& run, int count, std::string& error, bool untilFull = false) {
    CIpcClient feeder;
    if (!feeder.Connect(run.AppDir() + "/run/ipc.sock", "bench_feeder", 5000, &error)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        std::string data = "{\"type\":\"T_MSG_BENCH\",\"n\":" + std::to_string(i) + ",\"pad\":\"";
        data += std::string(1024 - data.size() - 2, 'x') + "\"}";
        std::string result;
        if (!feeder.Send("T_MSG_BENCH", data, 5000, &error, &result)) {
            return false;
        }
        if (untilFull && result == "full") {
            return true;
        }
        if (result != "queued") {
            error = "message " + std::to_string(i) + " not queued: " + result;
            return false;
        }
    }
    return true;
}

// Counts the records of a type the server appends to its record, reading only
// what was added since the last call (parsing the whole record each time would
// take the machine's CPU from the programs measured).
class CArrivalCounter {
  public:
    CArrivalCounter(std::string path, const std::string& type)
        : m_path(std::move(path)), m_needle("\"type\":\"" + type + "\"") {}
    int Count() {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(m_offset);
        std::string line;
        while (std::getline(in, line) && !in.eof()) {
            m_offset += static_cast<std::streamoff>(line.size() + 1);
            m_count += line.find(m_needle) != std::string::npos ? 1 : 0;
        }
        return m_count;
    }

  private:
    std::string m_path;
    std::string m_needle;
    std::streamoff m_offset = 0;
    int m_count = 0;
};

// Replay after an outage through the real programs: with the spool on (256 MiB)
// and network_loop_time = 1, messages of 1 KiB are queued while the server holds
// the login back, the host is stopped, and a new host, against a server that
// answers at once, restores them and sends them all. The drain rate (first to
// last arrival) is set against the design limit of two a loop, and the host's
// peak RSS while it drains (sampled every 100 ms) against the RSS of a host
// without the spool holding a full buffer of the same messages (4000).
void BM_SpoolReplay(benchmark::State& state) {
    for (auto _ : state) {
        double fullBufferRss = 0;
        {
            CRun plain;
            std::string error;
            if (!plain.StartServer({"--login-delay-ms", "3600000"}, error) ||
                !plain.StartHost(kLoopTimeMs, error) ||
                !QueueOneKiB(plain, static_cast<int>(kFullBufferMessages), error, true)) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::this_thread::sleep_for(1s);
            fullBufferRss = RssMiB(plain.HostPid());
        }
        CRun run;
        std::string error;
        g_extraConfig = "spool_mb=256\n";
        const bool filled = run.StartServer({"--login-delay-ms", "3600000"}, error) &&
                            run.StartHost(kLoopTimeMs, error);
        std::printf("replay: queueing %d messages of 1 KiB behind the login gate\n",
                    g_replayMessages);
        std::fflush(stdout);
        const auto fillStart = SteadyClock::now();
        if (!filled || !QueueOneKiB(run, g_replayMessages, error)) {
            g_extraConfig.clear();
            state.SkipWithError(error.c_str());
            return;
        }
        const double fillSeconds =
            std::chrono::duration<double>(SteadyClock::now() - fillStart).count();
        run.StopHost();
        run.StopServer();
        std::remove((run.ServerDir() + "/ports.json").c_str()); // the new server's port
        const bool restarted = run.StartServer({}, error) && run.StartHost(kLoopTimeMs, error);
        g_extraConfig.clear();
        if (!restarted) {
            state.SkipWithError(error.c_str());
            return;
        }
        double peakRss = 0;
        CArrivalCounter arrivals(run.Received(), "T_MSG_BENCH");
        int arrived = 0;
        auto lastProgress = SteadyClock::now();
        while (arrived < g_replayMessages && SteadyClock::now() - lastProgress < 30s) {
            std::this_thread::sleep_for(100ms);
            peakRss = std::max(peakRss, RssMiB(run.HostPid()));
            const int now = arrivals.Count();
            if (now != arrived) {
                arrived = now;
                lastProgress = SteadyClock::now();
            }
        }
        int64_t first = 0, last = 0, stalledMs = 0;
        int count = 0, stalls = 0;
        for (const stArrival& a : ReadArrivals(run.Received())) {
            if (a.type == "T_MSG_BENCH") {
                // Where nothing arrived for 5 loops or more.
                if (count > 0 && a.timeMs - last >= 5 * kLoopTimeMs) {
                    ++stalls;
                    stalledMs += a.timeMs - last;
                }
                first = count == 0 ? a.timeMs : first;
                last = a.timeMs;
                ++count;
            }
        }
        if (count < g_replayMessages) {
            const std::string why = "only " + std::to_string(count) + " arrived";
            state.SkipWithError(why.c_str());
            return;
        }
        const double seconds = static_cast<double>(last - first) / 1000.0;
        const double rate = seconds > 0 ? (count - 1) / seconds : 0;
        state.SetIterationTime(seconds);
        state.counters["messages"] = count;
        state.counters["drain_s"] = seconds;
        state.counters["msgs_per_s"] = rate;
        state.counters["design_limit_per_s"] = kDesignLimitPerSecond;
        state.counters["design_drain_s"] = count / kDesignLimitPerSecond;
        state.counters["peak_rss_mib"] = peakRss;
        state.counters["full_buffer_rss_mib"] = fullBufferRss;
        state.counters["fill_s"] = fillSeconds;
        state.counters["stalls"] = stalls;
        state.counters["stalled_s"] = static_cast<double>(stalledMs) / 1000.0;
        std::printf("replay: %d messages drained in %.1f s = %.0f/s (%.1f%% of the design limit), "
                    "peak RSS %.2f MiB while draining against %.2f MiB for a full buffer without "
                    "the spool; queued in %.1f s; %d pauses of 5 ms or more, %.2f s in all\n",
                    count, seconds, rate, 100.0 * rate / kDesignLimitPerSecond, peakRss,
                    fullBufferRss, fillSeconds, stalls, static_cast<double>(stalledMs) / 1000.0);
    }
}

// A benchmark run again with the durable send spool on, as the package's sample sets it.
template <void (*Body)(benchmark::State&)> void WithSpool(benchmark::State& state) {
    g_extraConfig = "spool_mb=256\n";
    Body(state);
    g_extraConfig.clear();
}

} // namespace

int main(int argc, char** argv) {
    // --quick: the short form CI runs; not a Google Benchmark flag, so taken out first.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_queuedMessages = 1000;
            g_latencyMessages = 40;
            g_idleTime = 10s;
            g_relayMessages = 1000;
            g_handshakes = 20;
            g_replayMessages = 10000;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // A 1 ms loop feels every scheduling delay of a busy machine, so the full form
    // takes the median of five runs of the throughput measurement.
    benchmark::RegisterBenchmark("BM_QueuedMessageThroughput", BM_QueuedMessageThroughput)
        ->Iterations(1)
        ->Repetitions(g_queuedMessages == kFullQueuedMessages ? 5 : 1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SendLatency", BM_SendLatency)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_IdleConnectedHost", BM_IdleConnectedHost)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_QueuedMessageThroughputTls", BM_QueuedMessageThroughputTls)
        ->Iterations(1)
        ->Repetitions(g_queuedMessages == kFullQueuedMessages ? 5 : 1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_QueuedMessageThroughputSpool",
                                 WithSpool<BM_QueuedMessageThroughput>)
        ->Iterations(1)
        ->Repetitions(g_queuedMessages == kFullQueuedMessages ? 5 : 1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SpoolReplay", BM_SpoolReplay)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_IdleConnectedHostSpool", WithSpool<BM_IdleConnectedHost>)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    for (auto* relay : {benchmark::RegisterBenchmark("BM_RelayCpu", BM_RelayCpu),
                        benchmark::RegisterBenchmark("BM_RelayCpuTls", BM_RelayCpuTls)}) {
        relay->Iterations(1)
            ->Repetitions(g_relayMessages == 1000 ? 1 : 3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_IdleTlsBesidePlain", BM_IdleTlsBesidePlain)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_TlsHandshake", BM_TlsHandshake)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
