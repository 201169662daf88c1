// Subprocess payloads: the inner-type scan and ExtractNestedData on any text, then
// the whole envelope built from it, which must stay one JSON object of ten members
// whatever the payload holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "olm/AlgorithmUtil.h"
#include "olm/StringUtil.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "protocol/RapidJson.h"

namespace {

const std::string kFuzzProtocolKey = "fuzz-protocol-key-0123456789abcd";

bool InstallKey() {
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(kFuzzProtocolKey);
    return true;
}

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static const bool installed = InstallKey();
    (void)installed;
    const std::string payload(reinterpret_cast<const char*>(bytes), size);

    const std::string innerType = CProtocol::ScanInnerType(payload);
    const std::string nested = CProtocol::ExtractNestedData(payload);
    Require(innerType.empty() || payload.find(innerType) != std::string::npos);
    Require(nested.empty() || payload.find(nested) != std::string::npos);

    stEnvelopeContext context;
    context.bNewMode = true;
    std::string type = "T_MSG_SUBPROCESS";
    std::string body;
    if (!CProtocol::SerializeWith(context, type, payload, "", body, "")) {
        Require(payload.empty());
        return 0;
    }
    Require(type == (innerType.empty() ? "T_MSG_SUBPROCESS" : innerType));
    const std::string envelope = olm::CAlgorithmUtil::fromBase64(body);
    rapidjson::Document doc;
    doc.Parse(envelope.data(), envelope.size());
    Require(!doc.HasParseError() && doc.IsObject() && doc.MemberCount() == 10);
    // The envelope carries the type as valid UTF-8: ill-formed bytes became U+FFFD.
    Require(doc["type"].IsString() &&
            olm::CStringUtil::s2s_utf8(type) ==
                std::string(doc["type"].GetString(), doc["type"].GetStringLength()));
    return 0;
}
