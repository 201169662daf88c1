// The object heartbeat merge of 8 reports of 8 to 4000 pods each against the work
// it cannot avoid: a plain jsoncpp parse and styled write of the same 8
// documents. Time per merge and the peak heap bytes of one merge are reported
// for both; the scaling table follows.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "heartbeat/MergeObjectHeartbeat.h"

namespace {

// Heap bytes in use and their peak, counted by the operators below.
std::atomic<long long> g_inUse{0};
// High-water mark of g_inUse. NoteAlloc only raises it, so each benchmark iteration sets it back
// to the bytes in use at its start; peak minus that base is then the growth of one iteration.
std::atomic<long long> g_peak{0};

void NoteAlloc(std::size_t bytes) {
    // fetch_add returns the total before this block, so the block's own bytes are added again to
    // get the total that includes it.
    const long long now = g_inUse.fetch_add(static_cast<long long>(bytes)) + bytes;
    long long peak = g_peak.load();
    // A failed exchange reloads peak with the current mark, so the loop ends either when this
    // total is stored or when another thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

constexpr int kReports = 8;

// A report like a real plugin's: pods with a dozen short members each.
std::string Report(int index, int pods) {
    std::string text = "{\"data\":{\"data\":{\"pluginName\":\"plugin" + std::to_string(index) +
                       "\",\"version\":\"3.2." + std::to_string(index) + "\",\"pods\":[";
    for (int i = 0; i < pods; ++i) {
        const std::string id = "obj-" + std::to_string(100000 + i);
        text += (i ? "," : "") + std::string("{\"obj_id\":\"") + id +
                "\",\"state\":\"running\",\"pid\":" + std::to_string(4000 + i) +
                ",\"image\":\"registry.local/app/service-" + std::to_string(i % 37) +
                ":1.4\",\"cpu\":0." + std::to_string(i % 97) +
                ",\"mem_mb\":" + std::to_string(64 + i % 512) +
                ",\"restarts\":" + std::to_string(i % 3) + ",\"labels\":{\"team\":\"t" +
                std::to_string(i % 7) + "\",\"tier\":\"web\"},\"ports\":[80,443],\"healthy\":true}";
    }
    return text + "]}}}";
}

std::vector<std::string> Reports(int pods) {
    std::vector<std::string> out;
    for (int i = 0; i < kReports; ++i) {
        out.push_back(Report(i, pods));
    }
    return out;
}

void BM_ObjectMerge(benchmark::State& state) {
    const std::vector<std::string> reports = Reports(static_cast<int>(state.range(0)));
    CMergeObjectHeartbeat merge; // no transmit interface: pushes only store
    std::size_t bytes = 0;
    long long peak = 0;
    for (auto _ : state) {
        const long long base = g_inUse.load();
        g_peak = base;
        for (int i = 0; i < kReports; ++i) {
            merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_" + std::to_string(i),
                                            reports[i]);
        }
        const std::string text = merge.GenerateMergedObjectHeartbeatMsg();
        bytes = text.size();
        peak = g_peak.load() - base;
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["merged_bytes"] = static_cast<double>(bytes);
}
// Pods per report, 8 to 4000: the merge must grow linearly with them.
void PodCounts(benchmark::internal::Benchmark* b) {
    for (int64_t pods : {8, 100, 500, 1000, 2000, 4000}) {
        b->Arg(pods);
    }
}

BENCHMARK(BM_ObjectMerge)->Apply(PodCounts)->Unit(benchmark::kMillisecond);

void BM_ParseAndStyledWrite(benchmark::State& state) {
    const std::vector<std::string> reports = Reports(static_cast<int>(state.range(0)));
    long long peak = 0;
    for (auto _ : state) {
        const long long base = g_inUse.load();
        g_peak = base;
        // All documents held at once, as a merge of them must.
        std::vector<Json::Value> roots(reports.size());
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            std::string errors;
            reader->parse(reports[i].data(), reports[i].data() + reports[i].size(), &roots[i],
                          &errors);
        }
        for (const Json::Value& root : roots) {
            const std::string text = root.toStyledString();
            benchmark::DoNotOptimize(text.data());
        }
        peak = g_peak.load() - base;
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ParseAndStyledWrite)->Apply(PodCounts)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A single run, or the median of repetitions.
            if (!run.aggregate_name.empty() && run.aggregate_name != "median") {
                continue;
            }
            const std::string name = run.run_name.str();
            m_time[name] = run.GetAdjustedRealTime();
            auto peak = run.counters.find("peak_heap_bytes");
            if (peak != run.counters.end()) {
                m_peak[name] = peak->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The scaling table: each pod count against its floor, and the time per pod.
    void PrintRatios() {
        std::printf("\n%6s  %12s  %12s  %6s  %10s  %10s\n", "pods", "merge ms", "floor ms", "ratio",
                    "us/pod", "peak heap");
        for (int pods : {8, 100, 500, 1000, 2000, 4000}) {
            const std::string merge = "BM_ObjectMerge/" + std::to_string(pods);
            const std::string plain = "BM_ParseAndStyledWrite/" + std::to_string(pods);
            if (!m_time.count(merge) || !m_time.count(plain) || m_time[plain] <= 0) {
                continue;
            }
            std::printf("%6d  %12.2f  %12.2f  %5.2fx  %10.2f  %9.2fx\n", pods, m_time[merge],
                        m_time[plain], m_time[merge] / m_time[plain], 1000 * m_time[merge] / pods,
                        m_peak[plain] > 0 ? m_peak[merge] / m_peak[plain] : 0.0);
        }
    }

  private:
    std::map<std::string, double> m_time;
    std::map<std::string, double> m_peak;
};

} // namespace

// Every heap block carries its size in front so that delete can count it.
void* operator new(std::size_t bytes) {
    // The size needs less than 16 bytes, but a 16-byte header keeps the returned pointer as
    // aligned as malloc's where that alignment is 16. A request for 100 bytes takes 116 from
    // malloc and counts as 100. The offset must match the one in operator delete.
    void* block = std::malloc(bytes + 16);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = bytes;
    NoteAlloc(bytes);
    return static_cast<char*>(block) + 16;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        void* block = static_cast<char*>(pointer) - 16;
        // The size must be read before free releases the header that holds it.
        g_inUse.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(block)));
        std::free(block);
    }
}
// The size argument is not needed, since the header already has it; forwarding keeps the
// accounting in one place.
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios need the results of both benchmarks, so they are printed after all runs have been
    // reported.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
