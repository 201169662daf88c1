// DecryptUuid on any "ui_ud" content; and, so the fuzzer reaches past the tag
// check, the input also as the plain text of a freshly sealed file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "identity/IdentityFiles.h"
#include "olm/AlgorithmUtil.h"

namespace {

const std::string kKey = "5F1D7C2A-8B36-4E9D-A0C4-71E2B86F"; // the default key setting

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    std::string uuid = "stale";
    if (DecryptUuid(input, uuid) == uuid.empty()) {
        std::abort();
    }
    std::string sealed;
    if (olm::CAlgorithmUtil::xxAesEncrypt(kKey, input, sealed)) {
        const bool ok = DecryptUuid(olm::CAlgorithmUtil::toBase64(sealed), uuid);
        if (ok && (uuid.empty() || input.find(uuid) == std::string::npos)) {
            std::abort();
        }
    }
    return 0;
}
