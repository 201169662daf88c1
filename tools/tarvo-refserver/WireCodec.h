#pragma once

#include <cstdint>
#include <string>

// The server's side of the message encoding; the frame header, the frame types
// and the outer encoding of a body are the module's own (CWire, CProtocol's
// SealBody/OpenBody). Payloads ("data") travel as Base64 of AES-256-ECB under the
// agent's protocol key. No I/O; nothing throws.
class CWireCodec {
  public:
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
