#include "WireCodec.h"

#include <algorithm>
#include <vector>

#include "olm/AlgorithmUtil.h"
#include "protocol/Protocol.h"
#include "protocol/RapidJson.h"
#include "protocol/Wire.h"

namespace {

constexpr std::size_t kAesBlock = 16;

std::vector<unsigned char> KeyBytes(const std::string& key) {
    return std::vector<unsigned char>(key.begin(), key.end());
}

// Passes the length explicitly, so a NUL byte inside the text does not cut the value short.
void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Length of Base64(AES-ECB(n bytes)).
int64_t SealedBodyLength(int64_t plainLength) {
    // Padding always adds 1 to 16 bytes, so a plaintext that is already a multiple of 16 grows by
    // a whole block. For 100 bytes the cipher text is 112 and the Base64 text 152.
    const int64_t cipherLength = (plainLength / kAesBlock + 1) * kAesBlock;
    return (cipherLength + 2) / 3 * 4;
}

} // namespace

bool CWireCodec::EncryptPayload(const std::string& key, const std::string& plaintext,
                                std::string& base64) {
    std::vector<unsigned char> sealed;
    // The size test comes first, so the cipher never runs with a key of another length. On failure
    // `base64` keeps its old value.
    if (key.size() != 32 || !CProtocol::aesEncrypt(plaintext, KeyBytes(key), sealed)) {
        return false;
    }
    base64 = olm::CAlgorithmUtil::toBase64(sealed);
    return true;
}

bool CWireCodec::DecryptPayload(const std::string& key, const std::string& base64,
                                std::string& plaintext) {
    const std::string decoded = olm::CAlgorithmUtil::fromBase64(base64);
    std::vector<unsigned char> plain;
    // Unlike OpenModuleBody, this accepts a plaintext that decrypts to nothing.
    if (key.size() != 32 || decoded.empty() ||
        !CProtocol::aesDecrypt(decoded, KeyBytes(key), plain)) {
        return false;
    }
    plaintext.assign(plain.begin(), plain.end());
    return true;
}

std::string CWireCodec::ServerEnvelope(const std::string& type, const std::string& encryptedData,
                                       const std::string& objId, const std::string& pad) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    WriteString(writer, type);
    writer.Key("safe_mode");
    writer.Int(1);
    writer.Key("data");
    WriteString(writer, encryptedData);
    // Empty optional members are left out altogether, which is why ServerFrame can measure the
    // unpadded envelope by passing an empty pad.
    if (!objId.empty()) {
        writer.Key("obj_id");
        WriteString(writer, objId);
    }
    if (!pad.empty()) {
        writer.Key("pad");
        WriteString(writer, pad);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool CWireCodec::ServerFrame(const std::string& type, const std::string& encryptedData,
                             const std::string& objId, const std::string& defaultKey,
                             int64_t frameSize, std::string& frame) {
    std::string pad;
    if (frameSize > 0) {
        // The "pad" member adds 9 bytes of syntax plus its value; find the value
        // length whose sealed body is exactly frameSize bytes long.
        const int64_t bare =
            static_cast<int64_t>(ServerEnvelope(type, encryptedData, objId, "").size());
        int64_t padLength = -1;
        const int64_t estimate = frameSize / 4 * 3 - bare - 9 - static_cast<int64_t>(kAesBlock);
        for (int64_t n = std::max<int64_t>(1, estimate - 64); n <= estimate + 64; ++n) {
            if (SealedBodyLength(bare + 9 + n) == frameSize) {
                padLength = n;
                break;
            }
        }
        if (padLength < 0) {
            return false;
        }
        pad.assign(static_cast<std::size_t>(padLength), 'p');
    }
    std::string body;
    if (!CProtocol::SealBody(ServerEnvelope(type, encryptedData, objId, pad), false, defaultKey,
                             body) ||
        (frameSize > 0 && static_cast<int64_t>(body.size()) != frameSize)) {
        return false;
    }
    frame = CWire::Frame(CWire::kClassicDataFrame, body);
    return true;
}
