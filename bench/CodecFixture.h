#pragma once

// What the codec benchmarks share: the envelope context, payloads shaped like real
// reports, and the raw work an envelope cannot avoid (AES-256-ECB, Base64, Snappy,
// a rapidjson parse) at its floor, as the baselines.
#include <snappy.h>

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include "olm/AlgorithmUtil.h"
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

// AES-256-ECB at its floor: the cipher fetched once, one context per key and
// direction kept for the whole run and only reset between messages.
class FloorAes {
  public:
    FloorAes(const std::string& key, bool encrypt)
        : m_ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
        EVP_CipherInit_ex2(m_ctx.get(), Cipher(),
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                           encrypt ? 1 : 0, nullptr);
    }

    // `out` has room for length + 16 bytes; returns the bytes written.
    std::size_t Run(const unsigned char* in, std::size_t length, unsigned char* out) {
        EVP_CipherInit_ex2(m_ctx.get(), nullptr, nullptr, nullptr, -1, nullptr);
        int updated = 0, finished = 0;
        EVP_CipherUpdate(m_ctx.get(), out, &updated, in, static_cast<int>(length));
        EVP_CipherFinal_ex(m_ctx.get(), out + updated, &finished);
        return static_cast<std::size_t>(updated + finished);
    }

  private:
    static EVP_CIPHER* Cipher() {
        static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
        return cipher;
    }

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> m_ctx;
};

// A scratch buffer allocated once and never zero-filled.
class FloorBuffer {
  public:
    explicit FloorBuffer(std::size_t bytes) : m_bytes(new unsigned char[bytes]) {}
    unsigned char* bytes() { return m_bytes.get(); }
    char* chars() { return reinterpret_cast<char*>(m_bytes.get()); }

  private:
    std::unique_ptr<unsigned char[]> m_bytes;
};

// The raw work an envelope cannot avoid, at the best this machine does with the
// same primitives: the kept cipher contexts above, the runtime's Base64 (the
// fastest the project has) and buffers sized once for the payload. Each call
// returns the size of what it produced.
class CodecFloor {
  public:
    explicit CodecFloor(std::size_t payloadBytes)
        : m_a(Room(payloadBytes)), m_b(Room(payloadBytes)) {}

    // Classic mode: the payload sealed and encoded, then an envelope of the same
    // size sealed with the default key and encoded.
    std::size_t Classic(const std::string& payload) {
        std::size_t n = m_protocolSeal.Run(Bytes(payload), payload.size(), m_a.bytes());
        n = olm::CAlgorithmUtil::toBase64(m_a.bytes(), n, m_b.chars());
        n = m_defaultSeal.Run(m_b.bytes(), n, m_a.bytes());
        return olm::CAlgorithmUtil::toBase64(m_a.bytes(), n, m_b.chars());
    }

    // New mode: the payload compressed, sealed and encoded, then an envelope of
    // the same size encoded.
    std::size_t New(const std::string& payload) {
        std::size_t n = 0;
        snappy::RawCompress(payload.data(), payload.size(), m_a.chars(), &n);
        n = m_protocolSeal.Run(m_a.bytes(), n, m_b.bytes());
        n = olm::CAlgorithmUtil::toBase64(m_b.bytes(), n, m_a.chars());
        return olm::CAlgorithmUtil::toBase64(m_a.bytes(), n, m_b.chars());
    }

    // Deserialize: a plain rapidjson parse, then the payload decoded and opened.
    std::size_t Open(const std::string& envelope) {
        rapidjson::Document doc;
        doc.Parse(envelope.data(), envelope.size());
        const auto& data = doc["data"];
        std::size_t n = 0;
        olm::CAlgorithmUtil::fromBase64(data.GetString(), data.GetStringLength(), m_a.bytes(), n);
        return m_protocolOpen.Run(m_a.bytes(), n, m_b.bytes());
    }

  private:
    // Every stage fits: Snappy's worst case, a cipher block, Base64 twice over.
    static std::size_t Room(std::size_t payloadBytes) {
        const std::size_t sealed = snappy::MaxCompressedLength(payloadBytes) + 2 * 16;
        return 2 * olm::CAlgorithmUtil::Base64Length(2 * sealed) + 64;
    }
    static const unsigned char* Bytes(const std::string& text) {
        return reinterpret_cast<const unsigned char*>(text.data());
    }

    FloorAes m_protocolSeal{kProtocolKey, true};
    FloorAes m_defaultSeal{kDefaultKey, true};
    FloorAes m_protocolOpen{kProtocolKey, false};
    FloorBuffer m_a;
    FloorBuffer m_b;
};

// An inbound envelope of about 1 KiB.
inline std::string MakeInbound() {
    InstallKey();
    std::string sealed;
    CProtocol::EncryptData(Payload(kDeserializePayload), sealed);
    return R"({"app":"Morrowkit","seq":7,"traceId":"t-1","type":"T_MSG_PULL_CONF",)"
           R"("safe_mode":1,"data":")" +
           sealed + "\"}";
}

} // namespace tarvo_bench
