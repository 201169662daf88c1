/*
 * Cuts length-prefixed frames out of a byte stream that may arrive in pieces of any size. Feed
 * appends bytes and Next hands out one frame per call, so the caller repeats Next until it stops
 * returning Frame.
 */
#include "FrameReader.h"

namespace {

// The bytes 00 00 01 00 give 256, and FF FF FF FF gives -1. The caller must make sure four bytes
// are there.
int32_t ReadBigEndian32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return static_cast<int32_t>(value);
}

} // namespace

void CFrameReader::Feed(const char* data, std::size_t length) {
    if (m_bError || length == 0) {
        return;
    }
    // Only Feed moves the remaining bytes; Next just advances the offset, so taking many small
    // frames from one buffer stays cheap.
    Compact();
    m_strBuffer.append(data, length);
}

CFrameReader::Result CFrameReader::Next(stFrame& frame) {
    if (m_bError) {
        return Result::Error;
    }
    if (Pending() < kHeaderSize) {
        return Result::NeedMore;
    }
    const int32_t length = ReadBigEndian32(m_strBuffer, m_nOffset + 2);
    // Checked before the body arrives, so a bad header fails after six bytes.
    if (length < 0 || length > kMaxBody) {
        m_bError = true;
        m_nBadLength = length;
        m_strBuffer.clear();
        m_nOffset = 0;
        return Result::Error;
    }
    if (Pending() - kHeaderSize < static_cast<std::size_t>(length)) {
        return Result::NeedMore;
    }
    const auto high = static_cast<unsigned char>(m_strBuffer[m_nOffset]);
    const auto low = static_cast<unsigned char>(m_strBuffer[m_nOffset + 1]);
    frame.nType = static_cast<uint16_t>((high << 8) | low);
    frame.strBody.assign(m_strBuffer, m_nOffset + kHeaderSize, static_cast<std::size_t>(length));
    m_nOffset += kHeaderSize + static_cast<std::size_t>(length);
    return Result::Frame;
}

// Drops the bytes already handed out, so the buffer does not grow with the
// connection's lifetime.
void CFrameReader::Compact() {
    if (m_nOffset == 0) {
        return;
    }
    m_strBuffer.erase(0, m_nOffset);
    m_nOffset = 0;
}
