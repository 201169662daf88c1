#include "session/TcpMessageBuffer.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "common/Singleton.h"
#include "host/OnlineClientConf.h"
#include "olm/LogMessage.h"
#include "session/TickNow.h"

namespace {

const char* const kLogSource = "TcpMessageBuffer";

// Payload length as the counters hold it; a (theoretical) payload beyond 4 GiB
// saturates instead of wrapping, so it can never look small.
uint32_t PayloadBytes(std::size_t size) {
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

} // namespace

uint32_t CTcpMessageBuffer::CountLimit() const {
    COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance();
    long limit = conf ? conf->CalcMaxCountWithQueueSizeRatio(kCountBase) : kCountBase;
    if (limit <= 0) {
        return 0;
    }
    return limit > static_cast<long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(limit);
}

bool CTcpMessageBuffer::PushMessage(__SendMessage& message, unsigned priority, bool toFront,
                                    bool force) {
    if (priority >= kQueueCount) {
        return false;
    }
    const uint32_t bytes = PayloadBytes(message.strData.size());
    olm::CMutexLockUtil lock(&m_mutex);
    ++m_submitted[priority];
    if (!force && !GetSpace(priority, bytes)) {
        IncreaceDropCount();
        CountDrop(priority, bytes > kMaxPayloadBytes ? kDropOversize : kDropFull);
        return false;
    }
    std::deque<CPackedMessage>& queue = m_queues[priority].msgList;
    if (toFront) {
        queue.emplace_front(message);
    } else {
        queue.emplace_back(message);
    }
    ++m_nMsgCount;
    m_nBufferSize += bytes;
    if (m_nBufferSize > m_nPeakSize) {
        m_nPeakSize = m_nBufferSize;
    }
    return true;
}

bool CTcpMessageBuffer::DrainedAfterBurst() {
    if (m_nMsgCount != 0) {
        return false;
    }
    const bool burst = m_nPeakSize >= kBurstBytes;
    m_nPeakSize = 0;
    return burst;
}

void CTcpMessageBuffer::ReleaseMemory() {
    if (MemoryRelease release = m_release.load()) {
        release();
        return;
    }
    ::malloc_trim(0); // every arena, not only this thread's
}

void CTcpMessageBuffer::SetMemoryReleaseForTest(MemoryRelease release) {
    m_release.store(release);
}

bool CTcpMessageBuffer::GetSpace(unsigned priority, unsigned bytes) {
    if (bytes > kMaxPayloadBytes) {
        return false; // never fits: evicting others for it would lose them for nothing
    }
    const uint32_t countLimit = CountLimit();
    auto fits = [&]() REQUIRES(m_mutex) {
        return m_nMsgCount < countLimit &&
               static_cast<uint64_t>(m_nBufferSize) + bytes <= kMaxPayloadBytes;
    };
    if (fits()) {
        return true;
    }
    for (unsigned index = kQueueCount - 1; index > priority; --index) {
        if (RemoveMessage(index)) {
            IncreaceDropCount();
            CountDrop(index, kDropEvicted);
            if (fits()) {
                return true;
            }
        }
    }
    return false;
}

bool CTcpMessageBuffer::RemoveMessage(unsigned index) {
    std::deque<CPackedMessage>& queue = m_queues[index].msgList;
    if (queue.empty()) {
        return false;
    }
    --m_nMsgCount;
    m_nBufferSize -= PayloadBytes(queue.front().DataSize());
    queue.pop_front();
    return true;
}

void CTcpMessageBuffer::IncreaceDropCount() {
    ++m_nDropCount;
    if (m_nDropCount % 1000 == 1) {
        OLM_LOG(3, kLogSource, "Drop NetWork Message : %u", m_nDropCount);
    }
}

void CTcpMessageBuffer::CountDrop(unsigned priority, DropReason reason) {
    ++m_dropped[priority][reason];
}

void CTcpMessageBuffer::CountRefusedMessage(unsigned priority, DropReason reason) {
    if (priority >= kQueueCount || reason >= kDropReasonCount) {
        return;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    ++m_submitted[priority];
    if (reason == kDropOversize) {
        IncreaceDropCount();
    }
    CountDrop(priority, reason);
}

unsigned CTcpMessageBuffer::RemoveUnsentOfType(unsigned priority, const std::string& type) {
    if (priority >= kQueueCount) {
        return 0;
    }
    unsigned removed = 0;
    bool drained = false;
    {
        olm::CMutexLockUtil lock(&m_mutex);
        std::deque<CPackedMessage>& queue = m_queues[priority].msgList;
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->TypeIs(type) && !it->Sending()) {
                --m_nMsgCount;
                m_nBufferSize -= PayloadBytes(it->DataSize());
                it = queue.erase(it);
                ++removed;
                CountDrop(priority, kDropReplaced);
            } else {
                ++it;
            }
        }
        drained = removed > 0 && DrainedAfterBurst();
    }
    if (drained) {
        ReleaseMemory();
    }
    return removed;
}

bool CTcpMessageBuffer::MarkSendMessage(__SendMessage& out, unsigned& priority) {
    olm::CMutexLockUtil lock(&m_mutex);
    for (unsigned index = 0; index < kQueueCount; ++index) {
        std::deque<CPackedMessage>& queue = m_queues[index].msgList;
        if (!queue.empty()) {
            queue.front().SetSending(true);
            queue.front().Unpack(out);
            priority = index;
            return true;
        }
    }
    return false;
}

bool CTcpMessageBuffer::UnmarkSendingMessage(unsigned priority, enMessageOperator op) {
    if (priority >= kQueueCount) {
        OLM_LOG(3, kLogSource, "not find sending message");
        return false;
    }
    bool drained = false;
    const bool done = UnmarkLocked(priority, op, drained);
    if (drained) {
        ReleaseMemory();
    }
    return done;
}

bool CTcpMessageBuffer::UnmarkLocked(unsigned priority, enMessageOperator op, bool& drained) {
    olm::CMutexLockUtil lock(&m_mutex);
    std::deque<CPackedMessage>& queue = m_queues[priority].msgList;
    auto it = queue.begin();
    while (it != queue.end() && !it->Sending()) {
        ++it;
    }
    if (it == queue.end()) {
        OLM_LOG(3, kLogSource, "not find sending message");
        return false;
    }
    switch (op) {
    case MESSAGE_SENT:
    case MESSAGE_DROP:
        --m_nMsgCount;
        m_nBufferSize -= PayloadBytes(it->DataSize());
        queue.erase(it);
        if (op == MESSAGE_DROP) {
            IncreaceDropCount();
            CountDrop(priority, kDropUnsendable);
        } else {
            ++m_sent[priority];
        }
        drained = DrainedAfterBurst();
        return true;
    case MESSAGE_RETRY:
        it->SetSending(false);
        return true;
    }
    OLM_LOG(3, kLogSource, "unknown operator");
    return false;
}

bool CTcpMessageBuffer::PeekFirstMsg(__SendMessage& out, unsigned priority) {
    if (priority >= kQueueCount) {
        return false;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    const std::deque<CPackedMessage>& queue = m_queues[priority].msgList;
    if (queue.empty()) {
        return false;
    }
    queue.front().Unpack(out);
    return true;
}

void CTcpMessageBuffer::ReapLruSendQueue() {
    {
        olm::CMutexLockUtil lock(&m_mutex);
        if (m_nMsgCount <= kTrimThreshold) {
            return;
        }
    }
    const uint64_t now = TickNow();
    bool drained = false;
    {
        olm::CMutexLockUtil lock(&m_mutex);
        for (unsigned index = 0; index < kQueueCount; ++index) {
            const std::deque<CPackedMessage>& queue = m_queues[index].msgList;
            if (!queue.empty() && queue.front().PushClock() + kMaxAgeMs < now) {
                RemoveMessage(index);
                IncreaceDropCount();
                CountDrop(index, kDropAged);
            }
        }
        drained = DrainedAfterBurst();
    }
    if (drained) {
        ReleaseMemory();
    }
}

void CTcpMessageBuffer::ClearQueueInDisConnect() {
    bool drained = false;
    {
        olm::CMutexLockUtil lock(&m_mutex);
        for (unsigned index = 0; index < kQueueCount; ++index) {
            NetWorkQueue& queue = m_queues[index];
            for (auto it = queue.msgList.begin(); it != queue.msgList.end();) {
                if (it->DropOnDisconnect()) {
                    --m_nMsgCount;
                    m_nBufferSize -= PayloadBytes(it->DataSize());
                    ++m_nDisconnectDropCount;
                    CountDrop(index, kDropDisconnect);
                    it = queue.msgList.erase(it);
                } else {
                    ++it;
                }
            }
        }
        drained = DrainedAfterBurst();
    }
    if (drained) {
        ReleaseMemory();
    }
}

unsigned CTcpMessageBuffer::GetBufferMsgCount() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_nMsgCount;
}

void CTcpMessageBuffer::GetQueueStats(unsigned priority, uint64_t& count, uint64_t& bytes) {
    olm::CMutexLockUtil lock(&m_mutex);
    count = bytes = 0;
    if (priority >= kQueueCount) {
        return;
    }
    count = m_queues[priority].msgList.size();
    for (const CPackedMessage& message : m_queues[priority].msgList) {
        bytes += message.DataSize();
    }
}

unsigned CTcpMessageBuffer::GetBufferSize() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_nBufferSize;
}

unsigned CTcpMessageBuffer::FetchAndClearDropCount() {
    olm::CMutexLockUtil lock(&m_mutex);
    unsigned count = m_nDropCount;
    m_nDropCount = 0;
    return count;
}

unsigned CTcpMessageBuffer::FetchAndClearDisconnectDropCount() {
    olm::CMutexLockUtil lock(&m_mutex);
    unsigned count = m_nDisconnectDropCount;
    m_nDisconnectDropCount = 0;
    return count;
}

CTcpMessageBuffer::stPriorityCounts CTcpMessageBuffer::CountsOf(unsigned priority) {
    stPriorityCounts counts;
    if (priority >= kQueueCount) {
        return counts;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    counts.submitted = m_submitted[priority].load();
    counts.sent = m_sent[priority].load();
    for (unsigned reason = 0; reason < kDropReasonCount; ++reason) {
        counts.dropped[reason] = m_dropped[priority][reason].load();
    }
    counts.queued = m_queues[priority].msgList.size();
    return counts;
}
