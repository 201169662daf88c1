#pragma once

#include <string>
#include <vector>

#include "protocol/EnvelopeContext.h"
#include "protocol/TLV.h"

// The codec of the server protocol: envelopes out and in, the payload cipher under
// the protocol key and the envelope cipher under the default key. Stateless; every
// operation reports success as a bool and throws nothing.
class CProtocol {
  public:
    CProtocol() = default;
    ~CProtocol() = default;

    // Builds the finished frame body of an outgoing message. For
    // "T_MSG_SUBPROCESS" `type` may be replaced by the inner type found in `data`.
    // `out` is untouched on false. Reads the envelope fields from the configuration.
    static bool Serialize(std::string& type, const std::string& data, const std::string& traceId,
                          std::string& out, std::string objId = std::string());
    // The same with the envelope fields given by the caller.
    static bool SerializeWith(const stEnvelopeContext& context, std::string& type,
                              const std::string& data, const std::string& traceId, std::string& out,
                              const std::string& objId);
    // The envelope fields as the configuration holds them now.
    static stEnvelopeContext CurrentEnvelopeContext();

    // Decodes a received (already outer-decrypted) envelope into type and payload.
    static bool Deserialize(const std::string& envelope, std::string& type, std::string& data);

    // The outer encoding of a frame body around an envelope text: Base64 of the
    // text in new mode (the module's type-14 frames), else Base64 of the text
    // encrypted under the default key (the module's classic frames and every
    // frame of the server). `body` is untouched on false.
    static bool SealBody(const std::string& envelope, bool newMode, const std::string& defaultKey,
                         std::string& body);
    // Its inverse. False, with the step that failed in `why` when given, when the
    // body is not Base64 or does not decrypt to a non-empty text.
    static bool OpenBody(const std::string& body, bool newMode, const std::string& defaultKey,
                         std::string& envelope, std::string* why = nullptr);

    // {"type":...,"data":...} for the local IPC channel.
    static bool SerializeIpcMsg(const std::string& type, const std::string& data, std::string& out);

    // Payload cipher under the protocol key; ciphertext as Base64 text.
    static bool EncryptData(const std::string& plaintext, std::string& out);
    static bool DecryptData(const std::string& ciphertext, std::string& out);

    // AES-256-ECB with PKCS#7 padding under the first 32 bytes of `key` (a shorter
    // key fails). Decryption fails when the final block does not unpad. `out` is
    // untouched on false.
    static bool aesEncrypt(const std::string& plaintext, const std::vector<unsigned char>& key,
                           std::vector<unsigned char>& out);
    static bool aesDecrypt(const std::string& ciphertext, const std::vector<unsigned char>& key,
                           std::vector<unsigned char>& out);

    // The message type a subprocess payload carries: the value of the first of at
    // most four "type" members whose value begins with "T_MSG_" (any case), or "".
    static std::string ScanInnerType(const std::string& text);
    // The raw text of the value of the second key spelled "data" (any case), up to
    // the matching closing brace counted from the end, or "".
    static std::string ExtractNestedData(const std::string& text);
};
