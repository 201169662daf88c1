#include "session/PackedMessage.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

uint32_t ShortLength(const std::string& text) {
    // Types, trace ids and object ids are short; one beyond 4 GiB cannot be queued.
    if (text.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("message field too long");
    }
    return static_cast<uint32_t>(text.size());
}

char* Put(char* at, const std::string& text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

} // namespace

CPackedMessage::CPackedMessage(const __SendMessage& message) {
    stHead head{};
    head.pushClock = message.nPushClock;
    head.spoolId = message.nSpoolId;
    head.dataBytes = message.strData.size();
    head.typeBytes = ShortLength(message.strType);
    head.traceIdBytes = ShortLength(message.strTraceId);
    head.objIdBytes = ShortLength(message.strObjId);
    head.dropOnDisconnect = message.bDropOnDisconnect;
    head.sending = message.bSending;
    const std::size_t textBytes = static_cast<std::size_t>(head.typeBytes) + head.dataBytes +
                                  head.traceIdBytes + head.objIdBytes;
    // Not zero-filled: every byte is written below.
    m_block.reset(new char[sizeof(stHead) + textBytes]);
    new (m_block.get()) stHead(head);
    char* at = m_block.get() + sizeof(stHead);
    at = Put(at, message.strType);
    at = Put(at, message.strData);
    at = Put(at, message.strTraceId);
    Put(at, message.strObjId);
}

void CPackedMessage::Unpack(__SendMessage& out) const {
    const stHead& head = Head();
    const char* at = Text();
    out.strType.assign(at, head.typeBytes);
    at += head.typeBytes;
    out.strData.assign(at, head.dataBytes);
    at += head.dataBytes;
    out.strTraceId.assign(at, head.traceIdBytes);
    at += head.traceIdBytes;
    out.strObjId.assign(at, head.objIdBytes);
    out.bDropOnDisconnect = head.dropOnDisconnect;
    out.nPushClock = head.pushClock;
    out.nSpoolId = head.spoolId;
    out.bSending = head.sending;
}

bool CPackedMessage::TypeIs(const std::string& type) const {
    return Head().typeBytes == type.size() && std::memcmp(Text(), type.data(), type.size()) == 0;
}
