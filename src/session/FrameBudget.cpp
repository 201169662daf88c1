#include "session/FrameBudget.h"

#include <cstring>

#include "protocol/Protocol.h"

namespace {

const char* const kSubprocessType = CWire::kSubprocessType;
// What a sub-process payload's inner type is at least: the prefix.
constexpr std::size_t kMinInnerTypeBytes = sizeof(CWire::kTypePrefix) - 1;

} // namespace

std::size_t CFrameBudget::MinEnvelopeBytes(std::size_t typeBytes, std::size_t objIdBytes,
                                           std::size_t traceIdBytes) {
    static const char kSkeleton[] = "{\"app\":\"Morrowkit\",\"app_version\":\"\",\"ip\":\"\","
                                    "\"seq\":0,\"uuid\":\"\",\"version\":\"1.0\",\"traceId\":\"\","
                                    "\"safe_mode\":1,\"data\":\"\",\"type\":\"\"}";
    static const char kObjIdMember[] = ",\"obj_id\":\"\"";
    std::size_t bytes = std::strlen(kSkeleton) + typeBytes + traceIdBytes;
    if (objIdBytes != 0) {
        bytes += std::strlen(kObjIdMember) + objIdBytes;
    }
    return bytes;
}

bool CFrameBudget::MayFitClassicFrame(const std::string& type, const std::string& data,
                                      const std::string& objId, const std::string& traceId) {
    const bool subprocess = type == kSubprocessType;
    const std::size_t typeBytes = subprocess ? kMinInnerTypeBytes : type.size();
    const std::size_t envelope = MinEnvelopeBytes(typeBytes, objId.size(), traceId.size());
    if (ClassicBodyBytes(data.size(), envelope) <= kMaxBodyBytes) {
        return true; // the common case: no need to look inside
    }
    if (!subprocess) {
        return false;
    }
    // A sub-process payload leaves as the data nested in it, when there is one.
    const std::string inner = CProtocol::ExtractNestedData(data);
    return !inner.empty() && ClassicBodyBytes(inner.size(), envelope) <= kMaxBodyBytes;
}
