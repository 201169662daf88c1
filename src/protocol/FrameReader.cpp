#include "protocol/FrameReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// A keep-alive's body is read through a small scratch buffer and dropped, so a
// peer announcing megabytes of keep-alive body costs no allocation of that size.
constexpr std::size_t kSkipChunk = 4096;

} // namespace

std::size_t CFrameReader::Wanted() const {
    if (m_bError || m_bComplete) {
        return 0;
    }
    if (!m_bHaveHeader) {
        return kHeaderSize - m_nHeaderHave;
    }
    return static_cast<std::size_t>(m_header.GetLength()) - m_nBodyHave;
}

char* CFrameReader::Prepare(std::size_t most, std::size_t& room) {
    room = std::min(Wanted(), most);
    if (room == 0) {
        return nullptr;
    }
    if (!m_bHaveHeader) {
        return reinterpret_cast<char*>(&m_header) + m_nHeaderHave;
    }
    if (m_header.GetType() == kKeepAliveType) {
        room = std::min(room, kSkipChunk);
        m_strSkip.resize(kSkipChunk);
        return &m_strSkip[0];
    }
    // The body grows by what is about to arrive, within the capacity reserved for
    // the announced length, so a body that never completes costs no more than
    // its bytes.
    m_strBody.resize(m_nBodyHave + room);
    return &m_strBody[m_nBodyHave];
}

void CFrameReader::Commit(std::size_t written) {
    if (Wanted() == 0) {
        return;
    }
    if (!m_bHaveHeader) {
        m_nHeaderHave += std::min(written, kHeaderSize - m_nHeaderHave);
        if (m_nHeaderHave == kHeaderSize) {
            TakeHeader();
        }
        return;
    }
    m_nBodyHave += std::min(written, Wanted());
    if (m_header.GetType() != kKeepAliveType) {
        m_strBody.resize(m_nBodyHave);
    }
    m_bComplete = m_nBodyHave == static_cast<std::size_t>(m_header.GetLength());
}

std::size_t CFrameReader::Feed(const char* data, std::size_t length) {
    std::size_t taken = 0;
    while (taken < length) {
        std::size_t room = 0;
        char* into = Prepare(length - taken, room);
        if (into == nullptr) {
            break;
        }
        std::memcpy(into, data + taken, room);
        Commit(room);
        taken += room;
    }
    return taken;
}

void CFrameReader::TakeHeader() {
    const int32_t length = m_header.GetLength();
    if (length < 0 || length > kMaxBody) {
        m_bError = true;
        m_nBadLength = length;
        return;
    }
    m_bHaveHeader = true;
    m_nBodyHave = 0;
    m_bComplete = length == 0;
    if (m_header.GetType() != kKeepAliveType) {
        m_strBody.reserve(static_cast<std::size_t>(length));
    }
}

CFrameReader::Result CFrameReader::Next(stFrame& frame) {
    if (m_bError) {
        return Result::Error;
    }
    if (!m_bComplete) {
        return Result::NeedMore;
    }
    frame.nType = m_header.GetType();
    frame.nLength = m_header.GetLength();
    // Moved out, not swapped: the next body is then sized afresh to its own length.
    frame.strBody = std::move(m_strBody);
    m_strBody = std::string();
    StartFrame();
    return frame.nType == kKeepAliveType ? Result::KeepAlive : Result::Frame;
}

void CFrameReader::StartFrame() {
    m_header.Init();
    m_nHeaderHave = 0;
    m_bHaveHeader = false;
    m_bComplete = false;
    m_nBodyHave = 0;
}

void CFrameReader::Reset() {
    StartFrame();
    m_bError = false;
    m_nBadLength = 0;
    std::string().swap(m_strBody);
    std::string().swap(m_strSkip);
}
