#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One frame of the agent protocol: a 6-byte header (type, big-endian high byte
// first; body length, big-endian signed 32-bit) and the body.
struct stFrame {
    uint16_t nType = 0;
    std::string strBody;
};

// Cuts frames out of the bytes an agent sends. Does no I/O: the connection feeds
// it what it read and asks for complete frames. Never holds more than one header
// and one body of at most kMaxBody bytes beyond what it was fed.
class CFrameReader {
  public:
    static constexpr int32_t kMaxBody = 5242880;
    static constexpr std::size_t kHeaderSize = 6;

    enum class Result { NeedMore, Frame, Error };

    void Feed(const char* data, std::size_t length);
    void Feed(const std::string& data) { Feed(data.data(), data.size()); }

    // The next complete frame, NeedMore when it has not all arrived, Error once a
    // header announced a negative or too large length (the reader then stays in
    // error; the connection must be dropped).
    Result Next(stFrame& frame);

    // The length the bad header announced, for the log.
    int64_t BadLength() const { return m_nBadLength; }
    // Bytes fed but not yet handed out as frames.
    std::size_t Pending() const { return m_strBuffer.size() - m_nOffset; }

  private:
    void Compact();

    std::string m_strBuffer;
    std::size_t m_nOffset = 0; // start of the unread bytes in m_strBuffer
    bool m_bError = false;
    int64_t m_nBadLength = 0;
};
