// End to end on the real programs, tarvo-host with the module against
// tarvo-refserver on 127.0.0.1:
// - throughput: with network_loop_time = 1, how many queued messages per second
//   reach the server, against the design limit of two per loop (2000/s); target
//   at least 90% of it. The messages are queued over local IPC while the server
//   holds the login response back, so they all wait behind the login gate and
//   leave back to back once it opens; the rate is taken from the server's
//   arrival times.
// - idle cost: with the default loop time, the connected host's CPU over 60 idle
//   seconds (target at most 0.05% of one core) and its RSS (target at most 8 MiB).
// Every program is started on its own and stopped by its PID.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "host/IpcClient.h"
#include "support/ChildProcess.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kQueuedMessages = 3000;
constexpr int kLoopTimeMs = 1;
constexpr double kDesignLimitPerSecond = 2.0 * 1000.0 / kLoopTimeMs;
constexpr int kLoginDelayMs = 5000;
constexpr auto kIdleTime = 60s;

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

// A temporary run directory with a server and a host in it.
class CRun {
  public:
    CRun() : m_root(m_dir.path()) {}

    bool StartServer(const std::vector<std::string>& extra, std::string& error) {
        std::vector<std::string> args = {tarvo_e2e::Bin("tarvo-refserver"), "--dir", ServerDir(),
                                         "--tcp-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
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

    std::string ServerDir() const { return m_root + "/server"; }
    std::string AppDir() const { return m_root + "/install/client/app"; }
    std::string Received() const { return ServerDir() + "/received.jsonl"; }
    pid_t HostPid() const { return m_host.Pid(); }

  private:
    tarvo_test::TempDir m_dir; // outlives the programs, which stop first
    std::string m_root;
    tarvo_e2e::CChildProcess m_server;
    tarvo_e2e::CChildProcess m_host;
    int m_port = 0;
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

double RssMiB(pid_t pid) {
    std::istringstream status(tarvo_test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

void BM_QueuedMessageThroughput(benchmark::State& state) {
    for (auto _ : state) {
        CRun run;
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
        for (int i = 0; i < kQueuedMessages; ++i) {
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
                return count >= kQueuedMessages;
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
        std::printf("throughput: %d messages in %.3f s = %.0f/s, %.1f%% of the design limit "
                    "%.0f/s (target >= 90%%)\n",
                    count, seconds, rate, 100.0 * rate / kDesignLimitPerSecond,
                    kDesignLimitPerSecond);
    }
}

void BM_IdleConnectedHost(benchmark::State& state) {
    for (auto _ : state) {
        CRun run;
        std::string error;
        if (!run.StartServer({}, error) || !run.StartHost(0, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (!tarvo_test::WaitFor([&] { return Arrived(run.Received(), "T_MSG_PULL_FILE_CONF"); },
                                 30s)) {
            state.SkipWithError("the host did not log in");
            return;
        }
        std::this_thread::sleep_for(2s); // let start-up work settle
        const pid_t pid = run.HostPid();
        const double cpuBefore = CpuSeconds(pid);
        const auto start = SteadyClock::now();
        std::this_thread::sleep_for(kIdleTime);
        const double cpuAfter = CpuSeconds(pid);
        const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
        const double cpuPercent = 100.0 * (cpuAfter - cpuBefore) / wall;
        const double rss = RssMiB(pid);
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = cpuPercent;
        state.counters["rss_mib"] = rss;
        std::printf("idle: %.3f%% of one core over %.0f s (target <= 0.05%%), RSS %.2f MiB "
                    "(target <= 8 MiB)\n",
                    cpuPercent, wall, rss);
    }
}

} // namespace

BENCHMARK(BM_QueuedMessageThroughput)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectedHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
