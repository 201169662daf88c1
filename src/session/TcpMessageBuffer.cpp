/*
 * Queues outgoing messages by priority, lowest index first, and can back them with an on-disk
 * spool that survives a restart. A message is pushed, handed out by MarkSendMessage while it stays
 * queued, and settled by UnmarkSendingMessage; SpoolPass then deletes settled rows and refills
 * memory from disk. m_mutex guards the queues and their counters, m_spoolMutex the spool. Code
 * that needs both takes m_spoolMutex first, and taking them the other way round could deadlock.
 */
#include "session/TcpMessageBuffer.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "common/Singleton.h"
#include "host/OnlineClientConf.h"
#include "olm/Clock.h"
#include "olm/LogMessage.h"
#include "session/LoopWaker.h"
#include "session/SendSpool.h"
#include "session/TickNow.h"

namespace {

const char* const kLogSource = "TcpMessageBuffer";

// Payload length as the counters hold it; a (theoretical) payload beyond 4 GiB
// saturates instead of wrapping, so it can never look small.
uint32_t PayloadBytes(std::size_t size) {
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// With the spool, memory holds at most this many messages of a priority ahead of
// the spool's rows (the rest wait there, so a long backlog costs no memory), and
// refills a queue once fewer than half of them wait.
constexpr unsigned kSpoolWindow = 128;
constexpr uint64_t kSpoolTrimPeriodMs = 60000;
// Rows of each priority one trim looks at, so a pass stays short.
constexpr unsigned kSpoolTrimBatch = 1000;
constexpr uint64_t kSpoolStatsPeriodMs = 1000;

} // namespace

CTcpMessageBuffer::CTcpMessageBuffer() = default;

CTcpMessageBuffer::~CTcpMessageBuffer() {
    if (!m_spoolOn.load()) {
        return;
    }
    // What was sent leaves the spool now, or would be sent again after the restart.
    olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
    std::vector<uint64_t> removals = TakeSpoolRemovals();
    // The close that may drop an empty spool runs only after the removals succeeded, so a failed
    // removal leaves the spool as it is.
    if (m_spool != nullptr && m_spool->Remove(removals)) {
        m_spool->CloseDroppingIfEmpty();
    }
}

// Scales kCountBase by the configured queue ratio, or uses it unscaled without a configuration,
// and clamps the result to what 32 bits hold. A limit of 0 means that no message count is ever low
// enough for GetSpace.
uint32_t CTcpMessageBuffer::CountLimit() const {
    COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance();
    long limit = conf ? conf->CalcMaxCountWithQueueSizeRatio(kCountBase) : kCountBase;
    if (limit <= 0) {
        return 0;
    }
    return limit > static_cast<long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(limit);
}

// A message counts as submitted even when it is then refused, so submitted and dropped counts can
// be compared. With force the limits are not checked and nothing is evicted, so the buffer may
// grow past both of them. A priority out of range is refused without being counted.
bool CTcpMessageBuffer::PushMessage(__SendMessage& message, unsigned priority, bool toFront,
                                    bool force) {
    if (priority >= kQueueCount) {
        return false;
    }
    const uint32_t bytes = PayloadBytes(message.strData.size());
    olm::CMutexLockUtil lock(&m_mutex);
    ++m_submitted[priority];
    WakeLoop(); // under the lock: the loop checks for messages under it after arming
    if (!force && !GetSpace(priority, bytes)) {
        IncreaceDropCount();
        // GetSpace gives the same false for both cases, so the size is looked at again to tell a
        // message that could never fit from one that met a full buffer.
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

// Tells, with m_mutex held, whether the buffer is empty after its recorded peak reached
// kBurstBytes. Finding it empty also clears the peak, so one burst leads to one release and later
// small traffic to none. The caller passes the answer out of its locked block and calls
// ReleaseMemory there.
bool CTcpMessageBuffer::DrainedAfterBurst() {
    if (m_nMsgCount != 0) {
        return false;
    }
    const bool burst = m_nPeakSize >= kBurstBytes;
    m_nPeakSize = 0;
    return burst;
}

// Call this without m_mutex: trimming walks the heap and can take a while, and pushes and sends
// would wait for it. A hook set by SetMemoryReleaseForTest runs in place of the trim.
void CTcpMessageBuffer::ReleaseMemory() {
    if (MemoryRelease release = m_release.load()) {
        release();
        return;
    }
    ::malloc_trim(0); // every arena, not only this thread's
}

void CTcpMessageBuffer::WakeLoop() {
    if (m_waker != nullptr) {
        m_waker->Wake();
    }
}

bool CTcpMessageBuffer::QuietForLoop() {
    if (m_spoolOn.load()) {
        olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
        for (unsigned priority = 0; priority < kQueueCount; ++priority) {
            // Both figures must be zero: the spool's live count, and the published one, which
            // drops only when a SpoolPass refreshes the statistics. Without the second check the
            // loop could rest while SpoolStats still reports rows.
            if (m_spool->Count(priority) != 0 || m_spoolStats.count[priority] != 0) {
                return false;
            }
        }
        // A sent row waiting for its removal is still counted by the spool.
        olm::CMutexLockUtil lock(&m_mutex);
        return m_nMsgCount == 0;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    return m_nMsgCount == 0;
}

void CTcpMessageBuffer::SetMemoryReleaseForTest(MemoryRelease release) {
    m_release.store(release);
}

// Makes room for one message, with m_mutex held. It walks from the lowest priority up to the one
// just below the new message and takes at most one message from each, stopping once both limits
// hold. With four queues and priority 1 it tries 3, then 2. Queues of the same or a higher
// priority are left alone, and messages taken out stay out even if the answer is false.
bool CTcpMessageBuffer::GetSpace(unsigned priority, unsigned bytes) {
    if (bytes > kMaxPayloadBytes) {
        return false; // never fits: evicting others for it would lose them for nothing
    }
    const uint32_t countLimit = CountLimit();
    auto fits = [&]() REQUIRES(m_mutex) {
        // The sum is made in 64 bits because in 32 it could wrap: 4294967290 + 10 would become 4
        // and seem to fit.
        return m_nMsgCount < countLimit &&
               static_cast<uint64_t>(m_nBufferSize) + bytes <= kMaxPayloadBytes;
    };
    if (fits()) {
        return true;
    }
    for (unsigned index = kQueueCount - 1; index > priority; --index) {
        // A spooled message gives up its room in memory and keeps its place in the
        // spool; one being sent stays.
        if (UnloadNewestSpooled(index)) {
            if (fits()) {
                return true;
            }
            continue;
        }
        // A message without a spool row is lost when it is evicted, so it counts as a drop. An
        // unloaded one can be read back and does not.
        if (!IsSpooledFront(index) && RemoveMessage(index)) {
            IncreaceDropCount();
            CountDrop(index, kDropEvicted);
            if (fits()) {
                return true;
            }
        }
    }
    return false;
}

// Removes the front message and takes it off the totals. Counting the drop is left to the caller,
// because GetSpace and ReapLruSendQueue give different reasons for it.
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
    // Logs drops 1, 1001, 2001 and so on, to keep a flood of drops out of the log.
    // FetchAndClearDropCount sets the count back to 0, so the first drop after it is logged again.
    if (m_nDropCount % 1000 == 1) {
        OLM_LOG(3, kLogSource, "Drop NetWork Message : %u", m_nDropCount);
    }
}

void CTcpMessageBuffer::CountDrop(unsigned priority, DropReason reason) {
    ++m_dropped[priority][reason];
    // The version moves after the counter, with release order, so a reader that acquires the new
    // version also sees the new count.
    m_countsVersion.fetch_add(1, std::memory_order_release);
}

// Accounts for a message that was turned away before it reached a queue, so that it still shows in
// the submitted and dropped counts. Only the oversize reason also adds to m_nDropCount; an unknown
// priority or reason is ignored.
void CTcpMessageBuffer::CountRefusedMessage(unsigned priority, DropReason reason) {
    if (priority >= kQueueCount || reason >= kDropReasonCount) {
        return;
    }
    olm::CMutexLockUtil lock(&m_mutex);
    ++m_submitted[priority];
    WakeLoop(); // the counts changed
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
            // A message being sent stays, since UnmarkSendingMessage still has to find it when the
            // send ends.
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

// Picks the front of the first queue that is not empty, so a higher index waits until all lower
// ones are empty. The message stays in its queue, marked and still counted, until
// UnmarkSendingMessage settles it with the priority returned here; a failed send therefore loses
// nothing.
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
    // The locked work sits in its own method so that m_mutex is free again before ReleaseMemory
    // runs.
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
    // The marked message need not be at the front: PushMessage with toFront may have put another
    // one before it during the send.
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
        // An id of 0 means there is no row on disk. Otherwise the id is only noted here, which
        // keeps disk work out of m_mutex; the next SpoolPass or spooled batch deletes the row.
        if (it->SpoolId() != 0) {
            m_spoolRemovals.push_back(it->SpoolId());
            // Ids up to m_spoolRestoredMaxId were already in the spool when it was attached. If
            // that is 500, sending row 480 counts as a replay and sending row 501 does not.
            if (op == MESSAGE_SENT && it->SpoolId() <= m_spoolRestoredMaxId) {
                ++m_spoolReplayed;
            }
        }
        queue.erase(it);
        if (op == MESSAGE_DROP) {
            IncreaceDropCount();
            CountDrop(priority, kDropUnsendable);
        } else {
            ++m_sent[priority];
            m_countsVersion.fetch_add(1, std::memory_order_release);
        }
        drained = DrainedAfterBurst();
        return true;
    case MESSAGE_RETRY:
        // The message keeps its place and its share of the totals, so a later MarkSendMessage can
        // hand it out again.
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

// Drops messages that waited longer than kMaxAgeMs, but only when more than kTrimThreshold are
// queued. It looks at the front of each queue alone, so one call removes at most one message per
// priority. The first short lock spares a small buffer the rest, and the clock is read between the
// locks.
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
            // A spooled message ages by the spool's own limit instead.
            if (!queue.empty() && queue.front().SpoolId() == 0 &&
                queue.front().PushClock() + kMaxAgeMs < now) {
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

// Removes the messages flagged for it from all queues and leaves the others for the next
// connection. They are tallied in m_nDisconnectDropCount, apart from m_nDropCount, so the two
// fetch methods report separate causes.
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

// Covers only what is in memory. Rows that wait on disk are part of the queued figure of CountsOf
// instead.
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

// Reading and clearing happen under one lock, so a drop counted in between cannot get lost.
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
    counts.restored = m_restored[priority].load();
    // Memory and disk backlog together: 128 messages loaded and 872 still waiting in the spool
    // give 1000.
    counts.queued = m_queues[priority].msgList.size() + m_spoolBacklog[priority];
    return counts;
}

// Opens the spool before taking any lock, so pushes go on meanwhile, and fills notes even when
// opening fails. On failure the buffer stays as it was.
bool CTcpMessageBuffer::AttachSpool(const stSpoolSettings& settings, std::string& error,
                                    std::vector<std::string>& notes) {
    auto spool = std::make_unique<CSendSpool>();
    const bool opened = spool->Open(settings.dir, settings.maxBytes, settings.maxAgeMs, error);
    notes = spool->OpenNotes();
    if (!opened) {
        return false;
    }
    olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
    {
        olm::CMutexLockUtil lock(&m_mutex);
        // Everything found on disk starts as backlog and nothing as loaded. Position 0 makes the
        // first RefillFromSpool begin with the oldest row.
        for (unsigned priority = 0; priority < kQueueCount; ++priority) {
            m_spoolBacklog[priority] = spool->Count(priority);
            m_restored[priority] = spool->Count(priority);
            m_spoolLoadedUpTo[priority] = 0;
            ++m_spoolGeneration[priority];
        }
        m_spoolRestoredMaxId = spool->RestoredMaxId();
    }
    m_spool = std::move(spool);
    m_spoolStats.restored = m_spool->RestoredCount();
    // Set only after m_spool is in place, because SpoolPass and QuietForLoop use the pointer
    // without a null check once they see this flag.
    m_spoolOn = true;
    TrimSpool();
    UpdateSpoolStats();
    return true;
}

bool CTcpMessageBuffer::PushSpooled(__SendMessage& message, unsigned priority) {
    std::vector<stSpoolPush> one{{&message, priority, false}};
    PushSpooledBatch(one);
    return one[0].queued;
}

// Stores the batch on disk first and then places it in memory. m_mutex is not held during the
// write, so the loop can go on sending. m_spoolMutex is held through both steps, so two batches
// cannot reach memory in another order than their rows. If there is no spool or the write fails,
// the messages are queued in memory alone.
void CTcpMessageBuffer::PushSpooledBatch(std::vector<stSpoolPush>& pushes) {
    if (pushes.empty()) {
        return;
    }
    olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
    std::vector<CSendSpool::stInsert> rows;
    rows.reserve(pushes.size());
    const int64_t acceptedMs = olm::Clock().WallMs();
    for (const stSpoolPush& push : pushes) {
        CSendSpool::stInsert row;
        row.message = push.message;
        // A bad priority still gets an entry, so that rows[i] keeps matching pushes[i].
        // PlaceAccepted refuses it later.
        row.priority = push.priority < kQueueCount ? push.priority : CSendSpool::kPriorities;
        row.acceptedMs = acceptedMs;
        rows.push_back(row);
    }
    std::vector<uint64_t> removals;
    std::vector<stSpoolRemoved> evicted;
    bool written = false;
    if (m_spool != nullptr) {
        removals = TakeSpoolRemovals();
        written = m_spool->InsertBatch(rows, removals, evicted);
        NoteSpoolWrite(written, "write");
        if (!written) {
            // The removals were part of the failed write, so they go back on the list for another
            // try.
            ReturnSpoolRemovals(removals);
            m_spoolWriteFailed += pushes.size();
        }
    }
    if (!written) {
        for (stSpoolPush& push : pushes) {
            push.queued = push.priority < kQueueCount &&
                          PushMessage(*push.message, push.priority, false, false);
        }
        return;
    }
    m_spoolDroppedFull += evicted.size();
    // A row evicted by a later one of its own batch never reached memory.
    std::unordered_set<uint64_t> batchIds, evictedOfBatch;
    for (const CSendSpool::stInsert& row : rows) {
        batchIds.insert(row.id);
    }
    std::vector<stSpoolRemoved> earlier;
    // Rows from before this batch are in memory or in the backlog and must be taken out there,
    // while those of the batch are in neither yet. If the batch got ids 41 and 42 and the spool
    // evicted 17 and 41, then 17 goes to ForgetSpooledRows and 41 is handled by PlaceAccepted.
    for (const stSpoolRemoved& row : evicted) {
        if (batchIds.count(row.id) != 0) {
            evictedOfBatch.insert(row.id);
        } else {
            earlier.push_back(row);
        }
    }
    olm::CMutexLockUtil lock(&m_mutex);
    WakeLoop();
    // This goes before the placing, so the room of evicted messages is free when GetSpace is asked
    // for the new ones.
    ForgetSpooledRows(earlier, kDropEvicted);
    for (size_t i = 0; i < pushes.size(); ++i) {
        pushes[i].queued =
            PlaceAccepted(pushes[i], rows[i].id, rows[i].result == CSendSpool::kInserted,
                          evictedOfBatch.count(rows[i].id) != 0);
    }
}

// Counts one message of a written batch and finds its place, with m_mutex held. True means that
// the spool accepted it, not that it is in memory: it may be waiting on disk only.
bool CTcpMessageBuffer::PlaceAccepted(stSpoolPush& push, uint64_t id, bool inserted, bool evicted) {
    if (push.priority >= kQueueCount) {
        return false;
    }
    const unsigned priority = push.priority;
    ++m_submitted[priority];
    if (!inserted) {
        ++m_spoolDroppedFull;
        IncreaceDropCount();
        CountDrop(priority, kDropFull);
        return false;
    }
    if (evicted) {
        // Accepted, then evicted for a higher priority of its own batch.
        IncreaceDropCount();
        CountDrop(priority, kDropEvicted);
        return true;
    }
    __SendMessage& message = *push.message;
    message.nSpoolId = id;
    // Behind messages of its priority that wait in the spool it waits too, so the
    // order holds.
    if (m_spoolBacklog[priority] == 0 && m_queues[priority].msgList.size() < kSpoolWindow &&
        GetSpace(priority, PayloadBytes(message.strData.size()))) {
        PlaceSpooled(message, priority);
    } else {
        ++m_spoolBacklog[priority];
    }
    return true;
}

// Must be called in rising id order for a priority, since m_spoolLoadedUpTo then says that every
// row up to this id has been loaded. Room must have been checked before.
void CTcpMessageBuffer::PlaceSpooled(__SendMessage& message, unsigned priority) {
    m_queues[priority].msgList.emplace_back(message);
    ++m_nMsgCount;
    m_nBufferSize += PayloadBytes(message.strData.size());
    m_spoolLoadedUpTo[priority] = message.nSpoolId;
}

// Frees room without losing a message: the newest spooled one of the queue leaves memory and
// counts as backlog again. Messages without a row are passed over, as they could not be read back.
bool CTcpMessageBuffer::UnloadNewestSpooled(unsigned index) {
    if (!m_spoolOn.load()) {
        return false;
    }
    std::deque<CPackedMessage>& queue = m_queues[index].msgList;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->SpoolId() == 0) {
            continue;
        }
        if (it->Sending()) {
            // Unloading an older row instead would leave a gap below this one, and the refill,
            // which reads only past m_spoolLoadedUpTo, could not fetch it again in order.
            return false;
        }
        // Memory holds the oldest rows of a priority without a gap, so the rows
        // from this one on are all back in the spool.
        m_spoolLoadedUpTo[index] = it->SpoolId() - 1;
        ++m_spoolBacklog[index];
        // Tells a RefillFromSpool that is reading at this moment that its starting point is out of
        // date.
        ++m_spoolGeneration[index];
        --m_nMsgCount;
        m_nBufferSize -= PayloadBytes(it->DataSize());
        // The base of a reverse iterator points one element further on, so stepping once more
        // gives the forward iterator to this same message.
        queue.erase(std::next(it).base());
        return true;
    }
    return false;
}

bool CTcpMessageBuffer::IsSpooledFront(unsigned index) {
    const std::deque<CPackedMessage>& queue = m_queues[index].msgList;
    return !queue.empty() && queue.front().SpoolId() != 0;
}

// Brings memory and counts in line with rows the spool has already deleted, with m_mutex held. An
// id above m_spoolLoadedUpTo was still backlog, a lower one had been loaded. With 60 as the mark,
// row 75 shortens the backlog and row 52 is looked for in the queue. Loaded ids are collected
// first, so each queue is walked once at most.
void CTcpMessageBuffer::ForgetSpooledRows(const std::vector<stSpoolRemoved>& rows,
                                          DropReason reason) {
    std::unordered_set<uint64_t> inMemory[kQueueCount];
    for (const stSpoolRemoved& row : rows) {
        if (row.priority >= kQueueCount) {
            continue;
        }
        if (row.id > m_spoolLoadedUpTo[row.priority]) {
            // Subtracting at most what is there keeps the unsigned count from wrapping below 0.
            m_spoolBacklog[row.priority] -= std::min<uint64_t>(m_spoolBacklog[row.priority], 1);
            CountDrop(row.priority, reason);
        } else {
            inMemory[row.priority].insert(row.id);
        }
    }
    // A row no longer in memory was sent (or dropped) and counted then.
    for (unsigned index = 0; index < kQueueCount; ++index) {
        if (inMemory[index].empty()) {
            continue;
        }
        std::deque<CPackedMessage>& queue = m_queues[index].msgList;
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->SpoolId() == 0 || inMemory[index].count(it->SpoolId()) == 0) {
                ++it;
            } else if (it->Sending()) {
                it->SetSpoolId(0); // in flight, counted when it is done; its row is gone already
                ++it;
            } else {
                --m_nMsgCount;
                m_nBufferSize -= PayloadBytes(it->DataSize());
                it = queue.erase(it);
                CountDrop(index, reason);
            }
        }
    }
}

// Swaps the list out under m_mutex so the disk work can run without it; ids settled meanwhile
// start a new list. If the deletion fails, the caller must hand the ids to ReturnSpoolRemovals, or
// those rows would stay and be sent again after a restart.
std::vector<uint64_t> CTcpMessageBuffer::TakeSpoolRemovals() {
    olm::CMutexLockUtil lock(&m_mutex);
    std::vector<uint64_t> ids;
    ids.swap(m_spoolRemovals);
    return ids;
}

void CTcpMessageBuffer::ReturnSpoolRemovals(std::vector<uint64_t>& ids) {
    olm::CMutexLockUtil lock(&m_mutex);
    m_spoolRemovals.insert(m_spoolRemovals.begin(), ids.begin(), ids.end());
}

// Logs only when the state changes: two failures followed by a success give two lines, one for the
// first failure and one for the recovery.
void CTcpMessageBuffer::NoteSpoolWrite(bool ok, const char* what) {
    if (ok == !m_spoolFailing) {
        return;
    }
    m_spoolFailing = !ok;
    if (ok) {
        OLM_LOG(3, kLogSource, "spool writes work again");
    } else {
        OLM_LOG(2, kLogSource, "spool %s failed (%s): messages stay in memory only until it works",
                what, m_spool->LastError().c_str());
    }
}

void CTcpMessageBuffer::SpoolPass() {
    if (!m_spoolOn.load()) {
        return;
    }
    olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
    // Sent rows go first, so the trim below does not find them and count them as dropped by age.
    std::vector<uint64_t> removals = TakeSpoolRemovals();
    if (!removals.empty()) {
        const bool removed = m_spool->Remove(removals);
        NoteSpoolWrite(removed, "removal");
        if (!removed) {
            ReturnSpoolRemovals(removals);
        }
    }
    NoteSpoolWrite(m_spool->CheckpointIfDue(), "checkpoint");
    const uint64_t now = TickNow();
    if (now >= m_nextSpoolTrimTick) {
        // Set before the call, because TrimSpool puts it back to 0 when old rows are left over.
        m_nextSpoolTrimTick = now + kSpoolTrimPeriodMs;
        TrimSpool();
    }
    // Refilling follows the trim, so rows just dropped for their age are not loaded.
    for (unsigned priority = 0; priority < kQueueCount; ++priority) {
        RefillFromSpool(priority);
    }
    if (now >= m_nextSpoolStatsTick) {
        m_nextSpoolStatsTick = now + kSpoolStatsPeriodMs;
        UpdateSpoolStats();
    }
}

// Loads the next rows of one priority, with m_spoolMutex held. The starting point is noted under
// m_mutex, the disk is read without it, and the rows are placed under it again once the generation
// shows that the point still holds.
void CTcpMessageBuffer::RefillFromSpool(unsigned priority) {
    uint64_t after = 0, generation = 0;
    unsigned room = 0;
    {
        olm::CMutexLockUtil lock(&m_mutex);
        const size_t waiting = m_queues[priority].msgList.size();
        // With a window of 128, a queue of 64 or more is left alone, while one of 63 asks for 65
        // rows.
        if (m_spoolBacklog[priority] == 0 || waiting >= kSpoolWindow / 2) {
            return;
        }
        after = m_spoolLoadedUpTo[priority];
        generation = m_spoolGeneration[priority];
        room = kSpoolWindow - static_cast<unsigned>(waiting);
    }
    std::vector<CSendSpool::stRow> rows;
    if (!m_spool->ReadAfter(priority, after, room, rows)) {
        NoteSpoolWrite(false, "read");
        return;
    }
    const uint64_t now = TickNow();
    olm::CMutexLockUtil lock(&m_mutex);
    if (generation != m_spoolGeneration[priority]) {
        return; // memory gave rows back meanwhile: read again next pass
    }
    if (rows.empty()) {
        m_spoolBacklog[priority] = 0; // nothing beyond what memory holds
        return;
    }
    for (CSendSpool::stRow& row : rows) {
        // Room is made only at the cost of lower priorities, so rows of this one placed a moment
        // ago stay put. Rows left over remain in the backlog and are read again later.
        if (!GetSpace(priority, PayloadBytes(row.message.strData.size()))) {
            break;
        }
        row.message.nSpoolId = row.id;
        row.message.nPushClock = now;
        PlaceSpooled(row.message, priority);
        m_spoolBacklog[priority] -= std::min<uint64_t>(m_spoolBacklog[priority], 1);
    }
}

// Drops rows past the age limit in batches, with m_spoolMutex held. Ages use wall time, as the
// stored acceptance times do, because a tick count need not carry over a restart.
void CTcpMessageBuffer::TrimSpool() {
    std::vector<stSpoolRemoved> aged;
    bool more = false;
    const bool trimmed = m_spool->TrimAged(olm::Clock().WallMs(), kSpoolTrimBatch, aged, more);
    NoteSpoolWrite(trimmed, "trim");
    if (more) {
        m_nextSpoolTrimTick = 0; // the rest in the next pass
    }
    if (aged.empty()) {
        return;
    }
    m_spoolDroppedAged += aged.size();
    OLM_LOG(3, kLogSource, "spool dropped %zu messages older than its age limit", aged.size());
    olm::CMutexLockUtil lock(&m_mutex);
    ForgetSpooledRows(aged, kDropAged);
}

// Refreshes the copy that SpoolStats hands out, with m_spoolMutex held, so a query reads no spool
// data itself.
void CTcpMessageBuffer::UpdateSpoolStats() {
    stSpoolStats& stats = m_spoolStats;
    stats.on = true;
    const int64_t now = olm::Clock().WallMs();
    int64_t oldest = 0;
    for (unsigned priority = 0; priority < kQueueCount; ++priority) {
        stats.count[priority] = m_spool->Count(priority);
        stats.bytes[priority] = m_spool->Bytes(priority);
        const int64_t accepted = m_spool->OldestAcceptedMs(priority);
        if (accepted > 0 && (oldest == 0 || accepted < oldest)) {
            oldest = accepted;
        }
    }
    // Accepted at 10000 ms and now 73500 ms gives 63 seconds. An empty spool, or a clock set back
    // behind the oldest row, gives 0.
    stats.oldestAgeSec = oldest > 0 && now > oldest ? (now - oldest) / 1000 : 0;
}

// The counts, bytes and age come from the last refresh and can lag behind, while the four totals
// below are read live.
CTcpMessageBuffer::stSpoolStats CTcpMessageBuffer::SpoolStats() {
    stSpoolStats stats;
    {
        olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
        stats = m_spoolStats;
    }
    stats.replayed = m_spoolReplayed.load();
    stats.droppedFull = m_spoolDroppedFull.load();
    stats.droppedAged = m_spoolDroppedAged.load();
    stats.writeFailed = m_spoolWriteFailed.load();
    return stats;
}

uint64_t CTcpMessageBuffer::SpoolCommitsForTest() {
    olm::CPlainMutexLockUtil spoolLock(&m_spoolMutex);
    return m_spool != nullptr ? m_spool->Commits() : 0;
}
