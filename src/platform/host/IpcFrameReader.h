#pragma once

#include <cstddef>
#include <string>

#include "common/Export.h"
#include "host/IpcWire.h"

// Splits a byte stream into IPC frames (see host/IpcWire.h); no I/O. Bytes are
// fed as they arrive, in any fragments; Next returns complete frames. An
// oversized, empty or undecodable frame puts the reader into a lasting error.
class OLM_API CIpcFrameReader {
  public:
    enum Result { kNeedMore, kFrame, kError };

    explicit CIpcFrameReader(std::size_t maxBody = kIpcMaxFrameBytes) : m_maxBody(maxBody) {}

    void Feed(const char* data, std::size_t length);
    Result Next(IpcFrame& out);
    bool HasError() const { return m_error; }
    // Bytes fed but not yet returned as frames.
    std::size_t Pending() const { return m_buffer.size() - m_offset; }

  private:
    std::size_t m_maxBody;
    std::string m_buffer;
    std::size_t m_offset = 0; // start of the next frame in m_buffer
    bool m_error = false;
};
