// The envelope codec against the raw work it cannot avoid at its floor
// (bench/CodecFixture.h): Serialize in both modes from 100 B to the largest
// payload, and Deserialize of a 1 KiB envelope with payload decryption. scripts/bench turns the
// medians into ratios (bench/protocol_codec.budgets).
#include <string>

#include <benchmark/benchmark.h>

#include "CodecFixture.h"

namespace {

using namespace tarvo_bench;

void BM_SerializeClassicLimit(benchmark::State& state) {
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    CodecFloor floor(payload.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor.Classic(payload));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SerializeNewLimit(benchmark::State& state) {
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    CodecFloor floor(payload.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor.New(payload));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void SerializeIn(benchmark::State& state, bool newMode) {
    InstallKey();
    const stEnvelopeContext context = Context(newMode);
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    std::string out;
    std::string type;
    for (auto _ : state) {
        type = "T_MSG_PROCESS_LIST"; // reuses its buffer: the caller's copy is not the codec's cost
        if (!CProtocol::SerializeWith(context, type, payload, "trace-1", out, "")) {
            state.SkipWithError("Serialize failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SerializeClassic(benchmark::State& state) {
    SerializeIn(state, false);
}
void BM_SerializeNew(benchmark::State& state) {
    SerializeIn(state, true);
}

void BM_DeserializeLimit(benchmark::State& state) {
    const std::string envelope = MakeInbound();
    CodecFloor floor(envelope.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor.Open(envelope));
    }
    state.counters["envelope_bytes"] = static_cast<double>(envelope.size());
}

void BM_Deserialize(benchmark::State& state) {
    const std::string envelope = MakeInbound();
    std::string type, data;
    for (auto _ : state) {
        if (!CProtocol::Deserialize(envelope, type, data)) {
            state.SkipWithError("Deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
}

// Payloads from 100 B to the largest one frame carries: a 5 MiB body holds about
// 2.8 MiB of classic payload (Base64 twice over) and 4 MiB in new mode (Snappy).
void ClassicSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {100, 1024, 65536, 262144, 1048576, 2936012}) {
        b->Arg(size);
    }
}
void NewSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {100, 1024, 65536, 262144, 1048576, 4194304}) {
        b->Arg(size);
    }
}

// Each measured form runs right after its limit, so both see the same machine.
BENCHMARK(BM_SerializeClassicLimit)->Apply(ClassicSizes);
BENCHMARK(BM_SerializeClassic)->Apply(ClassicSizes);
BENCHMARK(BM_SerializeNewLimit)->Apply(NewSizes);
BENCHMARK(BM_SerializeNew)->Apply(NewSizes);
BENCHMARK(BM_DeserializeLimit);
BENCHMARK(BM_Deserialize);

} // namespace

BENCHMARK_MAIN();
