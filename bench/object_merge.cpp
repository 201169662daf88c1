// The object heartbeat merge of 8 reports of 500 pods each against the work it
// cannot avoid: a plain jsoncpp parse and styled write of the same 8 documents.
// Time per merge and the peak heap bytes of one merge are reported for both;
// the ratios follow the table (target: within 3 times).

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
constexpr int kPods = 500;

// A report like a real plugin's: pods with a dozen short members each.
std::string Report(int index) {
    std::string text = "{\"data\":{\"data\":{\"pluginName\":\"plugin" + std::to_string(index) +
                       "\",\"version\":\"3.2." + std::to_string(index) + "\",\"pods\":[";
    for (int i = 0; i < kPods; ++i) {
        const std::string id = "obj-" + std::to_string(100000 + i);
        // The explicit std::string makes this a string concatenation; the conditional yields a
        // plain char pointer, which cannot be added to a literal.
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

// Built on the first call and shared by both benchmarks, which fetch it before their loops, so
// building the input is neither timed nor counted in a peak.
const std::vector<std::string>& Reports() {
    static const std::vector<std::string> reports = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kReports; ++i) {
            out.push_back(Report(i));
        }
        return out;
    }();
    return reports;
}

void BM_ObjectMerge(benchmark::State& state) {
    const std::vector<std::string>& reports = Reports();
    // One merger serves all iterations, so whatever it still holds from the previous one is part
    // of the next base, not of the peak.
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
        // Overwritten on each pass, so the counter reports the last iteration.
        peak = g_peak.load() - base;
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["merged_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ObjectMerge)->Unit(benchmark::kMillisecond);

void BM_ParseAndStyledWrite(benchmark::State& state) {
    const std::vector<std::string>& reports = Reports();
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
        // Each text is freed before the next is written, so the peak covers all parsed trees plus
        // the text being written.
        for (const Json::Value& root : roots) {
            const std::string text = root.toStyledString();
            benchmark::DoNotOptimize(text.data());
        }
        peak = g_peak.load() - base;
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ParseAndStyledWrite)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps each run's figures by name, then passes the runs on so the usual table still appears.
    // A later run with the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Time per iteration in the benchmark's own unit; both benchmarks use milliseconds, so
            // their quotient needs no conversion.
            m_time[run.benchmark_name()] = run.GetAdjustedRealTime();
            auto peak = run.counters.find("peak_heap_bytes");
            if (peak != run.counters.end()) {
                m_peak[run.benchmark_name()] = peak->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() {
        const char* merge = "BM_ObjectMerge";
        const char* plain = "BM_ParseAndStyledWrite";
        // With one benchmark filtered out there is nothing to compare and no line is printed. For
        // example, 30 ms against 12 ms prints 2.50x.
        if (m_time.count(merge) && m_time.count(plain) && m_time[plain] > 0) {
            std::printf("\nobject merge / plain parse+styled write: time %.2fx, peak heap %.2fx "
                        "(target: within 3x)\n",
                        m_time[merge] / m_time[plain],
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
