// One classic 1 KiB Serialize and one Deserialize of a 1 KiB envelope, each in a
// function of its own, after a warm-up call of each so that first-use work (the
// cipher provider, the protocol key, the log) is not counted. scripts/bench runs
// this under valgrind's callgrind, collecting only inside one of the two
// functions, and compares the instruction count with the committed baseline
// (bench/codec_instructions.budgets). Run on its own it just checks that both
// calls succeed.
#include <cstdio>
#include <string>

#include "CodecFixture.h"

namespace {

using namespace tarvo_bench;

const stEnvelopeContext kContext = Context(false);

bool SerializeOnce(const std::string& payload) {
    std::string type = "T_MSG_PROCESS_LIST";
    std::string out;
    return CProtocol::SerializeWith(kContext, type, payload, "trace-1", out, "") && !out.empty();
}

bool DeserializeOnce(const std::string& envelope) {
    std::string type, data;
    return CProtocol::Deserialize(envelope, type, data) && !data.empty();
}

} // namespace

// The collection points: not inlined and not in an anonymous namespace, so that
// callgrind's --toggle-collect finds them by name.
__attribute__((noinline)) bool MeasuredSerializeClassic1K(const std::string& payload) {
    return SerializeOnce(payload);
}

__attribute__((noinline)) bool MeasuredDeserialize1K(const std::string& envelope) {
    return DeserializeOnce(envelope);
}

int main() {
    InstallKey();
    const std::string payload = Payload(1024);
    const std::string envelope = MakeInbound();
    const bool warm = SerializeOnce(payload) && DeserializeOnce(envelope);
    const bool measured = MeasuredSerializeClassic1K(payload) && MeasuredDeserialize1K(envelope);
    if (!warm || !measured) {
        std::fprintf(stderr, "codec_instructions: a codec call failed\n");
        return 1;
    }
    return 0;
}
