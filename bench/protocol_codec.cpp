// The envelope codec against the raw work it cannot avoid (bench/CodecFixture.h):
// Serialize in both modes for 100 B, 1 KiB and 64 KiB payloads, and Deserialize of
// a 1 KiB envelope with payload decryption. scripts/bench turns the medians into
// ratios (bench/protocol_codec.budgets).
#include <string>

#include <benchmark/benchmark.h>

#include "CodecFixture.h"

namespace {

using namespace tarvo_bench;

void BM_SerializeClassicLimit(benchmark::State& state) {
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RawClassicLimit(payload));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SerializeNewLimit(benchmark::State& state) {
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RawNewLimit(payload));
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
    for (auto _ : state) {
        benchmark::DoNotOptimize(RawDeserializeLimit(envelope));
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

// Each measured form runs right after its limit, so both see the same machine.
BENCHMARK(BM_SerializeClassicLimit)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SerializeClassic)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SerializeNewLimit)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SerializeNew)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DeserializeLimit);
BENCHMARK(BM_Deserialize);

} // namespace

BENCHMARK_MAIN();
