// The outgoing buffer's cost. First, before any benchmark runs, the memory it
// needs per queued message: the process's RSS (VmRSS) before and after queueing
// 4000 messages of 10 KiB, as a ratio to the payload bytes (target: at most
// 1.15). Then the throughput of one push/mark/unmark cycle, with and without a
// backlog: the times must not grow with the backlog, since no operation walks
// the queues.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "session/TcpMessageBuffer.h"

namespace {

constexpr int kMessages = 4000;
constexpr size_t kPayloadBytes = 10 * 1024;
constexpr double kMaxRatio = 1.15;

// VmRSS of this process in bytes, or -1.
long long ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long long kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

__SendMessage Message(size_t bytes, int index) {
    __SendMessage message;
    message.strType = "T_MSG_BENCH_REPORT";
    message.strData.assign(bytes, static_cast<char>('a' + index % 26));
    message.strTraceId = "trace-" + std::to_string(index);
    return message;
}

// Returns false when the ratio is over the target.
bool MeasureResidentRatio() {
    auto buffer = std::make_unique<CTcpMessageBuffer>();
    const long long before = ResidentBytes();
    for (int i = 0; i < kMessages; ++i) {
        __SendMessage message = Message(kPayloadBytes, i);
        if (!buffer->PushMessage(message, static_cast<unsigned>(i % 5), false, false)) {
            std::printf("send_buffer_memory: message %d refused\n", i);
            return false;
        }
    }
    const long long after = ResidentBytes();
    const double payload = static_cast<double>(kMessages) * kPayloadBytes;
    const double ratio = static_cast<double>(after - before) / payload;
    std::printf("send_buffer_memory: %d messages of %zu bytes, payload %.0f bytes, "
                "RSS %lld -> %lld (+%lld), ratio %.3f (target <= %.2f): %s\n",
                kMessages, kPayloadBytes, payload, before, after, after - before, ratio, kMaxRatio,
                ratio <= kMaxRatio ? "ok" : "OVER");
    std::printf("send_buffer_memory: buffer holds %u messages, %u bytes\n",
                buffer->GetBufferMsgCount(), buffer->GetBufferSize());
    return before > 0 && ratio <= kMaxRatio;
}

// One message through the buffer: queued, marked, sent. state.range(0) messages
// wait in queue 4 meanwhile; state.range(1) is the payload size.
void BM_PushMarkUnmark(benchmark::State& state) {
    CTcpMessageBuffer buffer;
    const int backlog = static_cast<int>(state.range(0));
    for (int i = 0; i < backlog; ++i) {
        __SendMessage waiting = Message(100, i);
        buffer.PushMessage(waiting, 4, false, false);
    }
    const __SendMessage templ = Message(static_cast<size_t>(state.range(1)), 0);
    __SendMessage out;
    unsigned priority = 0;
    for (auto _ : state) {
        __SendMessage message = templ;
        buffer.PushMessage(message, 0, false, false);
        buffer.MarkSendMessage(out, priority);
        buffer.UnmarkSendingMessage(priority, MESSAGE_SENT);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushMarkUnmark)->Args({0, 100})->Args({3000, 100})->Args({3000, 10240});

// A retry cycle on the front message while a backlog waits behind it.
void BM_MarkRetry(benchmark::State& state) {
    CTcpMessageBuffer buffer;
    for (int i = 0; i < state.range(0); ++i) {
        __SendMessage waiting = Message(100, i);
        buffer.PushMessage(waiting, 1, false, false);
    }
    __SendMessage out;
    unsigned priority = 0;
    for (auto _ : state) {
        buffer.MarkSendMessage(out, priority);
        buffer.UnmarkSendingMessage(priority, MESSAGE_RETRY);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkRetry)->Arg(1)->Arg(3000);

// A full buffer: every push of priority 0 evicts the oldest message of queue 4,
// which the next iteration refills.
void BM_PushEvicting(benchmark::State& state) {
    CTcpMessageBuffer buffer;
    for (int i = 0; buffer.GetBufferMsgCount() < static_cast<unsigned>(kMessages - 1); ++i) {
        __SendMessage waiting = Message(100, i);
        buffer.PushMessage(waiting, 4, false, false);
    }
    const __SendMessage templ = Message(100, 0);
    __SendMessage out;
    unsigned priority = 0;
    for (auto _ : state) {
        __SendMessage refill = templ;
        buffer.PushMessage(refill, 4, false, false); // fills the last place
        __SendMessage urgent = templ;
        buffer.PushMessage(urgent, 0, false, false); // evicts from queue 4
        buffer.MarkSendMessage(out, priority);
        buffer.UnmarkSendingMessage(priority, MESSAGE_SENT);
    }
    state.SetItemsProcessed(state.iterations());
    buffer.FetchAndClearDropCount();
}
BENCHMARK(BM_PushEvicting);

} // namespace

int main(int argc, char** argv) {
    const bool withinTarget = MeasureResidentRatio();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return withinTarget ? 0 : 1;
}
