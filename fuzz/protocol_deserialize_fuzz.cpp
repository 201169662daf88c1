// Received envelopes: Deserialize, then DecryptData of whatever payload came out,
// then the IPC copy the dispatch thread makes of it. The protocol key is fixed so
// that seeds with sealed payloads reach the decrypting paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"

namespace {

const std::string kFuzzProtocolKey = "fuzz-protocol-key-0123456789abcd";

bool InstallKey() {
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(kFuzzProtocolKey);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static const bool installed = InstallKey();
    (void)installed;
    const std::string envelope(reinterpret_cast<const char*>(bytes), size);
    std::string type;
    std::string data;
    if (!CProtocol::Deserialize(envelope, type, data)) {
        return 0;
    }
    std::string plain;
    CProtocol::DecryptData(data, plain);
    std::string ipc;
    CProtocol::SerializeIpcMsg(type, data, ipc);
    return 0;
}
