#pragma once

#include <cstdint>
#include <string>

// The server's side of the wire encoding. Frame bodies from the module are
// Base64 text: of the envelope encrypted under the default key (frame type 12) or
// of the plain envelope (type 14). Bodies to the module are always Base64 of the
// envelope encrypted under the default key. Payloads ("data") travel as Base64 of
// AES-256-ECB under the agent's protocol key. No I/O; nothing throws.
class CWireCodec {
  public:
    static constexpr uint16_t kKeepAliveType = 1;
    static constexpr uint16_t kClassicDataType = 12;
    static constexpr uint16_t kNewModeDataType = 14;
    static constexpr uint16_t kServerDataType = 12;

    // Header and body as one buffer.
    static std::string EncodeFrame(uint16_t type, const std::string& body);
    static std::string EncodeHeader(uint16_t type, int32_t length);

    // The envelope text of a module frame; false with a reason when it does not
    // decode.
    static bool OpenModuleBody(uint16_t frameType, const std::string& body,
                               const std::string& defaultKey, std::string& envelope,
                               std::string& error);
    // The body of a frame for the module.
    static bool SealServerBody(const std::string& envelope, const std::string& defaultKey,
                               std::string& body);

    // Payload cipher under a 32-byte protocol key.
    static bool EncryptPayload(const std::string& key, const std::string& plaintext,
                               std::string& base64);
    static bool DecryptPayload(const std::string& key, const std::string& base64,
                               std::string& plaintext);

    // {"type":...,"safe_mode":1,"data":...[,"obj_id":...][,"pad":...]}: an envelope
    // for the module, "data" already encrypted; `pad` fills the frame to a size.
    static std::string ServerEnvelope(const std::string& type, const std::string& encryptedData,
                                      const std::string& objId, const std::string& pad);

    // The frame of a server message whose body is exactly `frameSize` bytes long
    // (0: no padding). False when no padding can reach that size.
    static bool ServerFrame(const std::string& type, const std::string& encryptedData,
                            const std::string& objId, const std::string& defaultKey,
                            int64_t frameSize, std::string& frame);
};
