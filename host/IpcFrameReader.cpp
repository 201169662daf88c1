/*
 * Cuts a byte stream into frames, each a four-byte big-endian length and then a JSON body. Feed
 * appends what arrived, and Next is called until it returns kNeedMore. A bad length or body sets
 * an error that sticks, because the next frame boundary is no longer known.
 */
#include "host/IpcFrameReader.h"

void CIpcFrameReader::Feed(const char* data, std::size_t length) {
    if (m_error || length == 0) {
        return;
    }
    // Drop consumed frames before growing, so the buffer holds one frame at most
    // plus what arrived with it.
    if (m_offset > 0) {
        m_buffer.erase(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, length);
}

CIpcFrameReader::Result CIpcFrameReader::Next(IpcFrame& out) {
    if (m_error) {
        return kError;
    }
    if (Pending() < kIpcFrameHeaderBytes) {
        return kNeedMore;
    }
    const auto* header = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_offset);
    // The bytes 00 00 01 02 give 258. Reading them as unsigned keeps values from 0x80 up from
    // being sign-extended.
    const std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                               (std::size_t(header[2]) << 8) | std::size_t(header[3]);
    // Tested before waiting for the body, so an oversized frame is refused on its header alone.
    if (length == 0 || length > m_maxBody) {
        m_error = true;
        return kError;
    }
    if (Pending() < kIpcFrameHeaderBytes + length) {
        return kNeedMore;
    }
    const char* body = m_buffer.data() + m_offset + kIpcFrameHeaderBytes;
    m_offset += kIpcFrameHeaderBytes + length;
    if (!DecodeIpcBody(body, length, out)) {
        m_error = true;
        return kError;
    }
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return kFrame;
}
