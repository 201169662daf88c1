#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/TLV.h"
#include "protocol/Wire.h"

// One frame of the agent protocol: its type, the length its header announced and
// its body (left empty for a keep-alive, whose body is skipped unread).
struct stFrame {
    uint16_t nType = 0;
    int32_t nLength = 0;
    std::string strBody;
};

// Cuts frames out of the bytes a peer sends. Does no I/O: whoever owns the socket
// feeds it the bytes that arrived and asks for the frame they complete. It takes
// bytes only up to the end of the current frame, so it holds at most one 6-byte
// header and one body, and a body buffer is reserved once, to the announced
// length (at most kMaxBody); the bytes it leaves belong to the next frame.
class CFrameReader {
  public:
    static constexpr int32_t kMaxBody = CWire::kMaxBodyBytes;
    static constexpr std::size_t kHeaderSize = CWire::kHeaderBytes;
    static constexpr uint16_t kKeepAliveType = CWire::kKeepAliveFrame;

    // NeedMore: the current frame is not complete. Frame: a data frame (any type
    // but keep-alive, an empty body included). KeepAlive: a type-1 frame, with or
    // without a body. Error: a header announced a negative or too large length;
    // the reader stays in error until Reset and the connection must be dropped.
    enum class Result { NeedMore, Frame, KeepAlive, Error };

    // Takes bytes of the current frame from `data`; returns how many it took (0
    // while a complete frame waits for Next, or in error).
    std::size_t Feed(const char* data, std::size_t length);
    std::size_t Feed(const std::string& data) { return Feed(data.data(), data.size()); }

    // Direct filling, for a reader of a socket that wants no copy: room for up to
    // `most` bytes of the current header or body (never past its end; null when
    // none is wanted). Write into it, then Commit the count written (at most the
    // room given) before anything else is asked of the reader.
    char* Prepare(std::size_t most, std::size_t& room);
    void Commit(std::size_t written);

    // The bytes that complete the current header or body; 0 while a complete frame
    // waits for Next, or in error.
    std::size_t Wanted() const;

    // Hands out the completed frame, if any.
    Result Next(stFrame& frame);

    // A header has been read whose body is still incomplete.
    bool HeaderPending() const { return m_bHaveHeader && !m_bComplete; }
    // The type of the header read last (0 before any).
    uint16_t PendingType() const { return m_header.GetType(); }
    // The length of the header that put the reader in error, for the log.
    int64_t BadLength() const { return m_nBadLength; }

    // Forgets any partial frame and any error, for a new connection.
    void Reset();

  private:
    void TakeHeader();
    void StartFrame();

    stTLV m_header;
    std::size_t m_nHeaderHave = 0;
    bool m_bHaveHeader = false;
    bool m_bComplete = false;
    bool m_bError = false;
    std::size_t m_nBodyHave = 0; // body bytes taken, kept or skipped
    std::string m_strBody;
    std::string m_strSkip; // scratch for the skipped body of a keep-alive
    int64_t m_nBadLength = 0;
};
