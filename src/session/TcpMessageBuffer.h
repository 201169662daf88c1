#pragma once

#include <cstdint>
#include <list>

#include "olm/MutexUtil.h"
#include "session/SendMessage.h"

// One priority queue of the outgoing buffer, oldest at the front.
struct NetWorkQueue {
    std::list<__SendMessage> msgList;
};

// The outgoing buffer: five priority queues (0 served first) bounded by a message
// count (scaled by the host's queue-size ratio) and a payload size. A new message
// makes room by evicting the oldest messages of lower priorities, one per queue;
// a payload larger than the whole size limit is refused without evicting anything.
// Every operation takes the buffer lock except the three documented as expecting
// it held; the buffer never calls back into its owner.
class CTcpMessageBuffer {
  public:
    static constexpr unsigned kQueueCount = 5;
    static constexpr long kCountBase = 4000;
    static constexpr uint32_t kMaxPayloadBytes = 41943039; // one byte under 40 MiB
    static constexpr uint64_t kMaxAgeMs = 1800000;         // trimmed while disconnected
    static constexpr uint32_t kTrimThreshold = 10;

    bool PushMessage(__SendMessage& message, unsigned priority, bool toFront, bool force);
    // These three expect the lock held.
    bool GetSpace(unsigned priority, unsigned bytes);
    bool RemoveMessage(unsigned index);
    void IncreaceDropCount();

    bool MarkSendMessage(__SendMessage& out, unsigned& priority);
    bool UnmarkSendingMessage(unsigned priority, enMessageOperator op);
    bool PeekFirstMsg(__SendMessage& out, unsigned priority);
    void ReapLruSendQueue();
    void ClearQueueInDisConnect();

    unsigned GetBufferMsgCount();
    unsigned GetBufferSize();
    unsigned FetchAndClearDropCount();
    unsigned FetchAndClearDisconnectDropCount();
    // Messages and payload bytes waiting in one queue.
    void GetQueueStats(unsigned priority, uint64_t& count, uint64_t& bytes);

  private:
    uint32_t CountLimit() const;

    olm::CMutexUtil m_mutex;
    uint32_t m_nBufferSize = 0;          // guarded by m_mutex
    uint32_t m_nMsgCount = 0;            // guarded by m_mutex
    uint32_t m_nDropCount = 0;           // guarded by m_mutex
    uint32_t m_nDisconnectDropCount = 0; // guarded by m_mutex
    NetWorkQueue m_queues[kQueueCount];  // guarded by m_mutex
};
