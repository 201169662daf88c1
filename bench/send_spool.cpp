// The durable send spool's cost (budgets: bench/send_spool.budgets). First, before
// any benchmark runs, two children of this process report figures:
// - replay: 100,000 messages of 1 KiB accepted into a spool (most of them beyond
//   the memory limits), then drained as the network loop drains them, two sends a
//   pass: the drain rate beside the design limit of two a loop at loop time 1
//   (2000/s), and the peak RSS while draining beside that of a child holding a
//   full buffer of 1 KiB messages without a spool;
// - idle: passes over an empty spool cost no I/O: the time of one pass.
// Then the cost of accepting a 1 KiB message, as p50 and p99 of single calls:
// with the spool (the commit included), without it, and a bare SQLite insert and
// commit of the same bytes on the same settings (WAL, synchronous=NORMAL).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "session/TcpMessageBuffer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPayloadBytes = 1024;
constexpr int kFullReplayMessages = 100000;
int g_replayMessages = kFullReplayMessages;
constexpr double kDesignLimitPerSecond = 2000.0;

// A fresh directory under the system temp dir, removed with its files at the end.
class CScratchDir {
  public:
    CScratchDir() {
        char pattern[] = "/tmp/bench-spool-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~CScratchDir() {
        if (!m_path.empty()) {
            const std::string command = "rm -rf '" + m_path + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
            }
        }
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

long long StatusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == key) {
            long long kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

__SendMessage Message(int index) {
    __SendMessage message;
    message.strType = "T_MSG_BENCH_EVENT";
    message.strData.assign(kPayloadBytes, static_cast<char>('a' + index % 26));
    message.strTraceId = "trace-" + std::to_string(index);
    return message;
}

bool Attach(CTcpMessageBuffer& buffer, const std::string& dir) {
    CTcpMessageBuffer::stSpoolSettings settings;
    settings.dir = dir + "/spool";
    settings.maxBytes = 1ULL << 30;
    settings.maxAgeMs = 168LL * 3600000;
    std::string error;
    std::vector<std::string> notes;
    if (!buffer.AttachSpool(settings, error, notes)) {
        std::fprintf(stderr, "send_spool: no spool: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Runs `body` in a child that writes one number to the pipe; -1 on failure.
template <typename Body> double InChild(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const double value = body();
        const ssize_t written = ::write(fds[1], &value, sizeof(value));
        ::_exit(written == sizeof(value) ? 0 : 1);
    }
    ::close(fds[1]);
    double value = -1;
    if (pid < 0 || ::read(fds[0], &value, sizeof(value)) != sizeof(value)) {
        value = -1;
    }
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    return value;
}

// Peak RSS of a buffer without a spool holding as many 1 KiB messages as it takes.
double FullBufferRss() {
    CTcpMessageBuffer buffer;
    for (int i = 0;; ++i) {
        __SendMessage message = Message(i);
        if (!buffer.PushMessage(message, 2, false, false)) {
            break;
        }
    }
    return static_cast<double>(StatusBytes("VmRSS:"));
}

struct stReplay {
    double seconds = -1;
    double peakRss = -1;
};

// Accepts the messages into a spool, then drains them two a pass; the drain's time
// (into `seconds`) or its peak RSS.
double Replay(bool wantRss) {
    CScratchDir dir;
    CTcpMessageBuffer buffer;
    if (dir.path().empty() || !Attach(buffer, dir.path())) {
        return -1;
    }
    // Accepted during an outage: the network loop keeps passing meanwhile.
    for (int i = 0; i < g_replayMessages; ++i) {
        __SendMessage message = Message(i);
        if (!buffer.PushSpooled(message, 2)) {
            return -1;
        }
        if (i % 16 == 0) {
            buffer.SpoolPass();
        }
    }
    long long peak = StatusBytes("VmRSS:");
    int sent = 0;
    __SendMessage out;
    unsigned priority = 0;
    const auto start = SteadyClock::now();
    for (long pass = 0; sent < g_replayMessages; ++pass) {
        buffer.SpoolPass();
        for (int i = 0; i < 2 && buffer.MarkSendMessage(out, priority); ++i) {
            buffer.UnmarkSendingMessage(priority, MESSAGE_SENT);
            ++sent;
        }
        if (pass % 1000 == 0) {
            peak = std::max(peak, StatusBytes("VmRSS:"));
        }
    }
    buffer.SpoolPass();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return wantRss ? static_cast<double>(peak) : seconds;
}

// One pass over an attached, empty spool.
double IdlePassNs() {
    CScratchDir dir;
    CTcpMessageBuffer buffer;
    if (dir.path().empty() || !Attach(buffer, dir.path())) {
        return -1;
    }
    constexpr int kPasses = 100000;
    const auto start = SteadyClock::now();
    for (int i = 0; i < kPasses; ++i) {
        buffer.SpoolPass();
    }
    return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kPasses;
}

void PrintFigures() {
    const double seconds = InChild([] { return Replay(false); });
    const double drainRss = InChild([] { return Replay(true); });
    const double fullRss = InChild(FullBufferRss);
    const double idleNs = InChild(IdlePassNs);
    std::printf("send_spool: replay of %d messages of %zu bytes in %.2f s\n", g_replayMessages,
                kPayloadBytes, seconds);
    std::printf("figure: spool_drain_per_s %.0f\n", seconds > 0 ? g_replayMessages / seconds : 0);
    std::printf("figure: design_limit_per_s %.0f\n", kDesignLimitPerSecond);
    std::printf("figure: spool_drain_rss_bytes %.0f\n", drainRss);
    std::printf("figure: full_buffer_rss_bytes %.0f\n", fullRss);
    std::printf("figure: spool_idle_pass_ns %.0f\n", idleNs);
}

// Per-call times of the timed part; p50 and p99 as counters.
void Percentiles(benchmark::State& state, std::vector<double>& ns) {
    if (ns.empty()) {
        return;
    }
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

template <typename Call> double TimedNs(Call call) {
    const auto start = SteadyClock::now();
    call();
    return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
}

// Accepted, then sent (untimed, as the network thread would), so the buffer and the
// spool stay small.
void BM_AcceptSpoolOff(benchmark::State& state) {
    CTcpMessageBuffer buffer;
    const __SendMessage templ = Message(0);
    __SendMessage out;
    unsigned priority = 0;
    std::vector<double> ns;
    for (auto _ : state) {
        __SendMessage message = templ;
        ns.push_back(TimedNs([&] { buffer.PushMessage(message, 2, false, false); }));
        buffer.MarkSendMessage(out, priority);
        buffer.UnmarkSendingMessage(priority, MESSAGE_SENT);
    }
    Percentiles(state, ns);
}
BENCHMARK(BM_AcceptSpoolOff);

void BM_AcceptSpoolOn(benchmark::State& state) {
    CScratchDir dir;
    CTcpMessageBuffer buffer;
    if (dir.path().empty() || !Attach(buffer, dir.path())) {
        state.SkipWithError("no spool");
        return;
    }
    const __SendMessage templ = Message(0);
    __SendMessage out;
    unsigned priority = 0;
    std::vector<double> ns;
    for (auto _ : state) {
        __SendMessage message = templ;
        ns.push_back(TimedNs([&] { buffer.PushSpooled(message, 2); }));
        buffer.MarkSendMessage(out, priority);
        buffer.UnmarkSendingMessage(priority, MESSAGE_SENT);
        buffer.SpoolPass();
    }
    Percentiles(state, ns);
}
BENCHMARK(BM_AcceptSpoolOn);

// The same bytes inserted and committed by hand, then deleted (untimed).
void BM_BareSqliteInsert(benchmark::State& state) {
    CScratchDir dir;
    sqlite3* db = nullptr;
    const std::string path = dir.path() + "/bare.db";
    if (dir.path().empty() || sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE m(id INTEGER PRIMARY KEY, type BLOB, data BLOB, trace BLOB)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        state.SkipWithError("no database");
        return;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m(type, data, trace) VALUES(?, ?, ?)", -1, &insert,
                       nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM m WHERE id = ?", -1, &remove, nullptr);
    const __SendMessage message = Message(0);
    std::vector<double> ns;
    for (auto _ : state) {
        ns.push_back(TimedNs([&] {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_blob(insert, 1, message.strType.data(),
                              static_cast<int>(message.strType.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, message.strData.data(),
                              static_cast<int>(message.strData.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 3, message.strTraceId.data(),
                              static_cast<int>(message.strTraceId.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }));
        sqlite3_bind_int64(remove, 1, sqlite3_last_insert_rowid(db));
        sqlite3_step(remove);
        sqlite3_reset(remove);
    }
    sqlite3_finalize(remove);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    Percentiles(state, ns);
}
BENCHMARK(BM_BareSqliteInsert);

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_replayMessages = kFullReplayMessages / 10;
            argv[i] = argv[argc - 1];
            --argc;
            break;
        }
    }
    PrintFigures();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
