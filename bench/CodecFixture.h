#pragma once

// What the codec benchmarks share: the envelope context, payloads shaped like real
// reports, and the raw work an envelope cannot avoid (AES-256-ECB, Base64, Snappy,
// a rapidjson parse), written straight on the libraries as the baselines.
#include <snappy.h>

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include "protocol/EnvelopeContext.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"

namespace tarvo_bench {

inline const std::string kProtocolKey = "0123456789abcdef0123456789abcdef";
inline const std::string kDefaultKey = "5F1D7C2A-8B36-4E9D-A0C4-71E2B86F";
constexpr std::size_t kDeserializePayload = 700; // gives an envelope of about 1 KiB

inline stEnvelopeContext Context(bool newMode) {
    stEnvelopeContext context;
    context.strAppVersion = "3.2.1";
    context.strIdentityIp = "10.1.2.3";
    context.strMachineUuid = "4c4c4544-0042-3510-8053-b7c04f4e4d32";
    context.strDefaultKey = kDefaultKey;
    context.bNewMode = newMode;
    return context;
}

// A JSON report of the given size, compressible like real ones.
inline std::string Payload(std::size_t size) {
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

inline void InstallKey() {
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(kProtocolKey);
}

// One AES-256-ECB pass with its own context, as every message needs.
inline std::string RawAes(bool encrypt, const std::string& input, const std::string& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                      reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt ? 1 : 0);
    std::string out(input.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(&out[0]);
    int updated = 0, finished = 0;
    EVP_CipherUpdate(ctx.get(), buffer, &updated,
                     reinterpret_cast<const unsigned char*>(input.data()),
                     static_cast<int>(input.size()));
    EVP_CipherFinal_ex(ctx.get(), buffer + updated, &finished);
    out.resize(static_cast<std::size_t>(updated + finished));
    return out;
}

inline std::string RawBase64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string RawUnbase64(const std::string& text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as data bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    out.resize(size);
    return out;
}

// Classic mode's floor: the payload sealed and encoded, then an envelope of the
// same size sealed with the default key and encoded.
inline std::string RawClassicLimit(const std::string& payload) {
    const std::string data = RawBase64(RawAes(true, payload, kProtocolKey));
    return RawBase64(RawAes(true, data, kDefaultKey));
}

// New mode's floor: the payload compressed, sealed and encoded, then an envelope
// of the same size encoded.
inline std::string RawNewLimit(const std::string& payload) {
    std::string compressed;
    snappy::Compress(payload.data(), payload.size(), &compressed);
    return RawBase64(RawBase64(RawAes(true, compressed, kProtocolKey)));
}

// An inbound envelope of about 1 KiB.
inline std::string MakeInbound() {
    InstallKey();
    std::string sealed;
    CProtocol::EncryptData(Payload(kDeserializePayload), sealed);
    return R"({"app":"Morrowkit","seq":7,"traceId":"t-1","type":"T_MSG_PULL_CONF",)"
           R"("safe_mode":1,"data":")" +
           sealed + "\"}";
}

// Deserialize's floor: a plain rapidjson parse and the payload decryption.
inline std::string RawDeserializeLimit(const std::string& envelope) {
    rapidjson::Document doc;
    doc.Parse(envelope.data(), envelope.size());
    const auto& data = doc["data"];
    return RawAes(false, RawUnbase64(std::string(data.GetString(), data.GetStringLength())),
                  kProtocolKey);
}

} // namespace tarvo_bench
