#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "session/SendMessage.h"

// A queued message in one allocation: a small header, then its type, data, trace
// id and object id back to back. A 100-byte report then costs one heap block a
// little larger than itself instead of a list node and a block per string.
class CPackedMessage {
  public:
    explicit CPackedMessage(const __SendMessage& message);

    // The message as the sending side takes it.
    void Unpack(__SendMessage& out) const;

    bool TypeIs(const std::string& type) const;
    std::size_t DataSize() const { return Head().dataBytes; }
    uint64_t PushClock() const { return Head().pushClock; }
    bool DropOnDisconnect() const { return Head().dropOnDisconnect; }
    bool Sending() const { return Head().sending; }
    void SetSending(bool sending) { MutableHead().sending = sending; }
    // Its row in the send spool; 0 when not spooled.
    uint64_t SpoolId() const { return Head().spoolId; }
    void SetSpoolId(uint64_t id) { MutableHead().spoolId = id; }

  private:
    struct stHead {
        uint64_t pushClock;
        uint64_t spoolId;
        std::size_t dataBytes;
        uint32_t typeBytes;
        uint32_t traceIdBytes;
        uint32_t objIdBytes;
        bool dropOnDisconnect;
        bool sending;
    };

    const stHead& Head() const { return *reinterpret_cast<const stHead*>(m_block.get()); }
    stHead& MutableHead() { return *reinterpret_cast<stHead*>(m_block.get()); }
    const char* Text() const { return m_block.get() + sizeof(stHead); }

    std::unique_ptr<char[]> m_block;
};
