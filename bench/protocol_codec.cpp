// Envelope codec against the raw limit of the work it cannot avoid: AES-256-ECB
// plus Base64 of the same bytes twice (payload, then envelope) for Serialize, and a
// plain rapidjson parse plus the payload decryption for Deserialize. Prints the
// ratios after the table; a second Serialize baseline uses the runtime's Base64
// encoder, so the codec's own share shows apart from the encoder's.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

#include "olm/AlgorithmUtil.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"

namespace {

const std::string kProtocolKey = "0123456789abcdef0123456789abcdef";
const std::string kDefaultKey = "5F1D7C2A-8B36-4E9D-A0C4-71E2B86F";
constexpr std::size_t kDeserializePayload = 700; // gives an envelope of about 1 KiB

stEnvelopeContext Context(bool newMode) {
    stEnvelopeContext context;
    context.strAppVersion = "3.2.1";
    context.strIdentityIp = "10.1.2.3";
    context.strMachineUuid = "4c4c4544-0042-3510-8053-b7c04f4e4d32";
    context.strDefaultKey = kDefaultKey;
    context.bNewMode = newMode;
    return context;
}

// A JSON report of the given size, compressible like real ones.
std::string Payload(std::size_t size) {
    std::string text = "{\"items\":[";
    for (int i = 0; text.size() + 40 < size; ++i) {
        text += "{\"pid\":" + std::to_string(1000 + i) + ",\"name\":\"proc" + std::to_string(i) +
                "\"},";
    }
    text.back() = ']';
    text += '}';
    text.resize(size, ' ');
    return text;
}

void InstallKey() {
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(kProtocolKey);
}

// One AES-256-ECB encryption with its own context, as every message needs.
std::string RawAes(const std::string& input, const std::string& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    std::string out(input.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(&out[0]);
    int updated = 0, finished = 0;
    EVP_EncryptUpdate(ctx.get(), buffer, &updated,
                      reinterpret_cast<const unsigned char*>(input.data()),
                      static_cast<int>(input.size()));
    EVP_EncryptFinal_ex(ctx.get(), buffer + updated, &finished);
    out.resize(static_cast<std::size_t>(updated + finished));
    return out;
}

std::string RawAesDecrypt(const std::string& input, const std::string& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    std::string out(input.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(&out[0]);
    int updated = 0, finished = 0;
    EVP_DecryptUpdate(ctx.get(), buffer, &updated,
                      reinterpret_cast<const unsigned char*>(input.data()),
                      static_cast<int>(input.size()));
    EVP_DecryptFinal_ex(ctx.get(), buffer + updated, &finished);
    out.resize(static_cast<std::size_t>(updated + finished));
    return out;
}

std::string RawBase64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void BM_SerializeRawLimit(benchmark::State& state) {
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string data = RawBase64(RawAes(payload, kProtocolKey));
        benchmark::DoNotOptimize(RawBase64(RawAes(data, kDefaultKey)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same with the runtime's Base64 encoder, which the codec must use: the gap to
// this one is the codec's own cost.
void BM_SerializeRuntimeBase64Limit(benchmark::State& state) {
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string data = olm::CAlgorithmUtil::toBase64(RawAes(payload, kProtocolKey));
        benchmark::DoNotOptimize(olm::CAlgorithmUtil::toBase64(RawAes(data, kDefaultKey)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void SerializeIn(benchmark::State& state, bool newMode) {
    InstallKey();
    const stEnvelopeContext context = Context(newMode);
    const std::string payload = Payload(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        std::string type = "T_MSG_PROCESS_LIST";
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

// An inbound envelope of about 1 KiB and its sealed data member.
struct Inbound {
    std::string sealedData;
    std::string envelope;
};

Inbound MakeInbound() {
    InstallKey();
    Inbound inbound;
    CProtocol::EncryptData(Payload(kDeserializePayload), inbound.sealedData);
    inbound.envelope = R"({"app":"Morrowkit","seq":7,"traceId":"t-1","type":"T_MSG_PULL_CONF",)"
                       R"("safe_mode":1,"data":")" +
                       inbound.sealedData + "\"}";
    return inbound;
}

void BM_DeserializeRawLimit(benchmark::State& state) {
    const Inbound inbound = MakeInbound();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(inbound.envelope.data(), inbound.envelope.size());
        const auto& data = doc["data"];
        const std::string sealed =
            olm::CAlgorithmUtil::fromBase64(std::string(data.GetString(), data.GetStringLength()));
        benchmark::DoNotOptimize(RawAesDecrypt(sealed, kProtocolKey));
    }
    state.counters["envelope_bytes"] = static_cast<double>(inbound.envelope.size());
}

void BM_Deserialize(benchmark::State& state) {
    const Inbound inbound = MakeInbound();
    std::string type, data;
    for (auto _ : state) {
        if (!CProtocol::Deserialize(inbound.envelope, type, data)) {
            state.SkipWithError("Deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
}

BENCHMARK(BM_SerializeRawLimit)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SerializeRuntimeBase64Limit)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SerializeClassic)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SerializeNew)->Arg(100)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DeserializeRawLimit);
BENCHMARK(BM_Deserialize);

// Keeps the time per iteration of every run for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio(const std::string& name, const std::string& baseline, double budget) const {
        const auto measured = m_times.find(name);
        const auto limit = m_times.find(baseline);
        if (measured == m_times.end() || limit == m_times.end() || limit->second <= 0) {
            return;
        }
        const double ratio = measured->second / limit->second;
        std::printf("%-28s %6.2fx %-28s%s\n", name.c_str(), ratio, baseline.c_str(),
                    budget > 0 ? (ratio <= budget ? "  within budget" : "  OVER budget") : "");
    }

  private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "\nratio to the raw limit (budget: 1 KiB classic Serialize 1.5x, Deserialize 2x)\n");
    for (const char* size : {"100", "1024", "65536"}) {
        const std::string limit = std::string("BM_SerializeRawLimit/") + size;
        const double budget = std::string(size) == "1024" ? 1.5 : 0;
        reporter.PrintRatio(std::string("BM_SerializeClassic/") + size, limit, budget);
        reporter.PrintRatio(std::string("BM_SerializeNew/") + size, limit, 0);
        reporter.PrintRatio(std::string("BM_SerializeClassic/") + size,
                            std::string("BM_SerializeRuntimeBase64Limit/") + size, 0);
    }
    reporter.PrintRatio("BM_Deserialize", "BM_DeserializeRawLimit", 2.0);
    benchmark::Shutdown();
    return 0;
}
