// The outgoing buffer's cost. First, before any benchmark runs, the memory that
// stays after a burst has drained (MeasureAfterBurst), and the memory it needs
// per queued message: the process's RSS (VmRSS) before and after filling the
// buffer with messages of 100 B to 1 MiB, printed as figures beside the payload
// bytes. Then the
// time of one push/mark/unmark cycle and of one retry with 1 and with 3999
// messages waiting (4000 queued with the one in flight): the times must not grow
// with the backlog, since no operation walks the queues. Budgets:
// bench/send_buffer_memory.budgets.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "session/TcpMessageBuffer.h"

namespace {

constexpr int kMessages = 4000;
constexpr size_t kPayloadBytes = 10 * 1024;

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

// The RSS growth of queueing `count` messages of `bytes` each, against their
// payload; printed as figures named after the size (the 10 KiB one also under
// the names of its first budget). Returns false when it could not be measured.
bool MeasureResidentGrowth(std::size_t bytes, int count) {
    auto buffer = std::make_unique<CTcpMessageBuffer>();
    ::malloc_trim(0); // what earlier measurements freed does not count here
    const long long before = ResidentBytes();
    for (int i = 0; i < count; ++i) {
        __SendMessage message = Message(bytes, i);
        if (!buffer->PushMessage(message, static_cast<unsigned>(i % 5), false, false)) {
            std::printf("send_buffer_memory: message %d of %zu bytes refused\n", i, bytes);
            return false;
        }
    }
    const long long after = ResidentBytes();
    const double payload = static_cast<double>(count) * static_cast<double>(bytes);
    std::printf("send_buffer_memory: %5d messages of %7zu bytes: RSS +%9lld for %9.0f payload "
                "bytes, %.3fx\n",
                count, bytes, after - before, payload,
                static_cast<double>(after - before) / payload);
    std::printf("figure: buffer_rss_growth_bytes_%zu %lld\n", bytes, after - before);
    std::printf("figure: buffer_payload_bytes_%zu %.0f\n", bytes, payload);
    if (bytes == kPayloadBytes) {
        std::printf("figure: buffer_rss_growth_bytes %lld\n", after - before);
        std::printf("figure: buffer_payload_bytes %.0f\n", payload);
    }
    return before > 0;
}

// Memory per payload byte from 100 B to 1 MiB messages, each size filling the
// buffer as far as its count and size limits let it.
bool MeasureResidentGrowthBySize() {
    bool measured = true;
    for (std::size_t bytes : {std::size_t{100}, std::size_t{1024}, kPayloadBytes,
                              std::size_t{100 * 1024}, std::size_t{1024 * 1024}}) {
        const auto fitting = static_cast<int>(CTcpMessageBuffer::kMaxPayloadBytes / bytes);
        measured = MeasureResidentGrowth(bytes, std::min(kMessages, fitting)) && measured;
    }
    return measured;
}

// Memory after a burst: the RSS at rest (after a trim, so nothing freed earlier
// flatters it), then 4000 messages of 10 KiB (the whole buffer) queued by one
// thread, as the IPC thread queues them, and sent by another, as the network
// thread sends them; the RSS once the buffer has drained, and again up to 10 s
// later, against the RSS at rest.
bool MeasureAfterBurst() {
    auto buffer = std::make_unique<CTcpMessageBuffer>();
    ::malloc_trim(0);
    const long long rest = ResidentBytes();
    std::promise<void> measured;
    std::promise<void> queued;
    std::thread producer([&] {
        for (int i = 0; i < kMessages; ++i) {
            __SendMessage message = Message(kPayloadBytes, i);
            buffer->PushMessage(message, static_cast<unsigned>(i % 5), false, false);
        }
        queued.set_value();
        measured.get_future().wait(); // the thread (and its arena) lives on
    });
    queued.get_future().wait();
    const long long full = ResidentBytes();
    __SendMessage out;
    unsigned priority = 0;
    unsigned sent = 0;
    while (buffer->MarkSendMessage(out, priority)) {
        buffer->UnmarkSendingMessage(priority, MESSAGE_SENT);
        ++sent;
    }
    out = __SendMessage();
    const long long drained = ResidentBytes();
    long long later = drained;
    for (int waited = 0; waited < 100 && later - rest > (2 << 20); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = ResidentBytes();
    }
    measured.set_value();
    producer.join();
    std::printf("send_buffer_memory: burst of %u messages: RSS at rest %lld, full %lld, drained "
                "%lld, within 10 s %lld\n",
                sent, rest, full, drained, later);
    std::printf("figure: burst_rss_above_rest_mib %.3f\n",
                static_cast<double>(later - rest) / (1 << 20));
    return rest > 0 && sent == static_cast<unsigned>(kMessages);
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
BENCHMARK(BM_PushMarkUnmark)->Args({1, 100})->Args({3999, 100})->Args({3999, 10240});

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
BENCHMARK(BM_MarkRetry)->Arg(1)->Arg(3999);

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
    ::mallopt(M_ARENA_MAX, 1); // as tarvo-host runs
    const bool burst = MeasureAfterBurst();
    const bool measured = MeasureResidentGrowthBySize() && burst;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return measured ? 0 : 1;
}
