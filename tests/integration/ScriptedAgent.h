#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/EnvelopeContext.h"
#include "protocol/FrameReader.h"
#include "support/DefaultKey.h"

namespace tarvo_e2e {

struct stWireFrame {
    uint16_t type = 0;
    std::string body;
};

// A test agent on a raw TCP socket to 127.0.0.1 that speaks with the module's
// own codec (CProtocol, CProtocolKey), so the server is checked against the
// module's encoding. Every wait is bounded.
class CScriptedAgent {
  public:
    // BadLength: a header announced a negative or too large length.
    enum class ReadResult { Frame, Timeout, Closed, BadLength };

    static constexpr const char* kDefaultKey = tarvo_test::kDefaultKey;

    explicit CScriptedAgent(bool newMode = false);
    ~CScriptedAgent();

    bool Connect(int port);
    void Close();

    bool SendRaw(const std::string& bytes);
    bool SendFrame(uint16_t type, const std::string& body);
    // Serializes a message with the module's codec and sends it as a data frame.
    bool SendMessage(const std::string& type, const std::string& data,
                     const std::string& objId = std::string());

    ReadResult ReadFrame(stWireFrame& frame,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whatever arrives within `wait`, and whether the server closed meanwhile.
    std::string ReadRaw(std::chrono::milliseconds wait, bool& closed);
    // The next data frame, skipping keep-alives, opened with the module's codec.
    bool ReadMessage(std::string& type, std::string& data,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Sends the login and takes the response as the module does (installing the
    // session key in classic mode). False with a reason.
    bool LogIn(std::string& error);

    // The module's envelope of a data frame body from the server.
    static bool OpenServerBody(const std::string& body, std::string& envelope);

    const stEnvelopeContext& Context() const { return m_context; }

  private:
    stEnvelopeContext m_context;
    int m_fd = -1;
    // Bytes read but not yet handed out as frames; the first m_nFed of them are
    // held by the reader (a partial frame), so ReadRaw can still return them.
    std::string m_strPending;
    std::size_t m_nFed = 0;
    CFrameReader m_reader;
};

} // namespace tarvo_e2e
