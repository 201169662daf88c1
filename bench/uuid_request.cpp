// One uuid request built and encrypted (the document, a fresh message key sealed
// for the server, the document encrypted under it, the envelope) against the raw
// limit of the work it cannot avoid: the RSA seal of 32 bytes plus the AES
// encryption of the same document, with the same cipher interface in the same
// binary. Prints the ratio after the table (budget: 2x).
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "identity/VerifyUuid.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"

namespace {

constexpr double kBudget = 2.0;

// A fresh RSA 2048 server key; its public half installed as the server key.
bool InstallServerKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const std::string path = "/tmp/bench_uuid_request_server_public.pem";
    FILE* file = key != nullptr ? std::fopen(path.c_str(), "w") : nullptr;
    const bool written = file != nullptr && PEM_write_PUBKEY(file, key) == 1;
    if (file != nullptr) {
        std::fclose(file);
    }
    EVP_PKEY_free(key);
    const bool loaded = written && olm::GetOpensslInterface()->LoadServerPublicKey(path);
    std::remove(path.c_str());
    return loaded;
}

const std::string& Document() {
    static const std::string document = CVerifyUuid::GetUuidJsonBuffer(
        "4c4c4544-0042-3510-8053-b7c04f4e4d32", "", {"update.example.test"});
    return document;
}

void BM_SealPlusAesLimit(benchmark::State& state) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    const std::string key = "0123456789abcdefghijklmnopqrstuv";
    const olm::Bytes keyBytes = olm::CStringUtil::str2vec(key);
    const std::string& document = Document();
    for (auto _ : state) {
        olm::Bytes sealed, encrypted;
        if (!cipher->SealForServer(keyBytes, sealed) ||
            !cipher->AesEncryptString(document, key, encrypted)) {
            state.SkipWithError("seal or encryption failed");
            break;
        }
        benchmark::DoNotOptimize(sealed);
        benchmark::DoNotOptimize(encrypted);
    }
    state.counters["document_bytes"] = static_cast<double>(document.size());
}

void BM_UuidRequest(benchmark::State& state) {
    for (auto _ : state) {
        const std::string document = CVerifyUuid::GetUuidJsonBuffer(
            "4c4c4544-0042-3510-8053-b7c04f4e4d32", "", {"update.example.test"});
        std::string key, sealed;
        if (document.empty() || !CVerifyUuid::CreateMessageKey(key, sealed)) {
            state.SkipWithError("building the request failed");
            break;
        }
        const std::string body = CVerifyUuid::EncryptMessage(key, sealed, document);
        if (body.empty()) {
            state.SkipWithError("EncryptMessage failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
}

BENCHMARK(BM_SealPlusAesLimit);
BENCHMARK(BM_UuidRequest);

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
    double Time(const std::string& name) const {
        const auto found = m_times.find(name);
        return found == m_times.end() ? 0 : found->second;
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
    olm::CLogMessage::GetInstance().SetLevel(2); // "no dmidecode" would be logged each time
    if (!InstallServerKey()) {
        std::fprintf(stderr, "no server key\n");
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double limit = reporter.Time("BM_SealPlusAesLimit");
    const double measured = reporter.Time("BM_UuidRequest");
    if (limit > 0 && measured > 0) {
        const double ratio = measured / limit;
        std::printf("\nratio to the raw limit (budget: uuid request %.1fx)\n", kBudget);
        std::printf("%-28s %6.2fx %-28s%s\n", "BM_UuidRequest", ratio, "BM_SealPlusAesLimit",
                    ratio <= kBudget ? "  within budget" : "  OVER budget");
    }
    olm::RemoveOpensslInterface();
    benchmark::Shutdown();
    return 0;
}
