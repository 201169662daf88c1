#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "olm/MutexUtil.h"
#include "olm/PlainMutexUtil.h"
#include "session/PackedMessage.h"
#include "session/SendMessage.h"

class CLoopWaker;
class CSendSpool;
struct stSpoolRemoved;

// One priority queue of the outgoing buffer, oldest at the front.
struct NetWorkQueue {
    std::deque<CPackedMessage> msgList;
};

// The outgoing buffer: five priority queues (0 served first) bounded by a message
// count (scaled by the host's queue-size ratio) and a payload size. A new message
// makes room by evicting the oldest messages of lower priorities, one per queue;
// a payload larger than the whole size limit is refused without evicting anything.
// Every public operation takes the buffer lock; the buffer never calls back into
// its owner.
class CTcpMessageBuffer {
  public:
    CTcpMessageBuffer();
    ~CTcpMessageBuffer();
    CTcpMessageBuffer(const CTcpMessageBuffer&) = delete;
    CTcpMessageBuffer& operator=(const CTcpMessageBuffer&) = delete;

    static constexpr unsigned kQueueCount = 5;
    static constexpr long kCountBase = 4000;
    static constexpr uint32_t kMaxPayloadBytes = 41943039; // one byte under 40 MiB
    static constexpr uint64_t kMaxAgeMs = 1800000;         // trimmed while disconnected
    static constexpr uint32_t kTrimThreshold = 10;

    // Why a message left the buffer without being sent.
    enum DropReason : unsigned {
        kDropOversize,   // refused: larger than a frame or the whole buffer can hold
        kDropFull,       // refused: no room, even after evicting lower priorities
        kDropEvicted,    // queued, then evicted to make room for a higher priority
        kDropUnsendable, // taken for sending, then found unsendable (MESSAGE_DROP)
        kDropAged,       // trimmed as too old while disconnected
        kDropDisconnect, // drop-on-disconnect, removed at a disconnect
        kDropReplaced,   // an unsent login replaced by the next connection's own
        kDropEmpty,      // refused: empty type or data
        kDropReasonCount
    };
    // Lifetime counts of one priority. Every message offered to the buffer is
    // submitted once, every one found in the spool at its attach restored once,
    // and each is then either still queued, sent or dropped for one reason:
    // submitted + restored = sent + dropped + queued.
    struct stPriorityCounts {
        uint64_t submitted = 0;
        uint64_t restored = 0;
        uint64_t sent = 0;
        uint64_t dropped[kDropReasonCount] = {};
        uint64_t queued = 0; // in memory or waiting in the spool, at the moment of reading
    };

    bool PushMessage(__SendMessage& message, unsigned priority, bool toFront, bool force);

    // Woken by every message offered (queued or refused): the network loop's
    // waker, set once before the buffer is shared.
    void SetLoopWaker(CLoopWaker* waker) { m_waker = waker; }
    // Nothing for the network loop to do until a message is offered: no message
    // queued or in flight and, with the spool, nothing in it (a removal to commit
    // included) and its figures up to date.
    bool QuietForLoop();

    // Counts a message refused before it was queued; an oversize one is also
    // logged and counted in the drop count, as every drop of the buffer.
    void CountRefusedMessage(unsigned priority, DropReason reason = kDropOversize);
    // Removes the messages of this type in this queue that are not being sent;
    // not counted as drops (the caller replaces them). Returns how many went.
    unsigned RemoveUnsentOfType(unsigned priority, const std::string& type);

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
    // The lifetime counts of a priority (all zero for one out of range).
    stPriorityCounts CountsOf(unsigned priority);
    // Changes whenever a sent or dropped count does, read without the lock: a
    // reader that copies the counts skips a pass in which nothing changed.
    uint64_t CountsVersion() const { return m_countsVersion.load(std::memory_order_acquire); }

    // The durable spool under the queues (off until attached). With it, a spooled
    // message is committed before its push returns; each priority is sent in the
    // order accepted, across restarts; what does not fit the memory limits waits
    // in the spool, which feeds the queues as they drain.
    struct stSpoolSettings {
        std::string dir;
        uint64_t maxBytes = 0;
        int64_t maxAgeMs = 0;
    };
    struct stSpoolStats {
        bool on = false;
        uint64_t count[kQueueCount] = {};
        uint64_t bytes[kQueueCount] = {};
        int64_t oldestAgeSec = 0; // of the oldest spooled message, by the wall clock
        uint64_t restored = 0;    // found in the spool when it was attached
        uint64_t replayed = 0;    // of those, sent since
        uint64_t droppedFull = 0; // evicted or refused: the spool's size limit
        uint64_t droppedAged = 0; // older than the spool's age limit
        uint64_t writeFailed = 0; // kept in memory only: the spool could not be written
    };
    // Opens the spool and takes what it holds as waiting, before anything is sent.
    // False, with the reason, leaves the buffer as without a spool; `notes` gets
    // the lines worth logging either way.
    bool AttachSpool(const stSpoolSettings& settings, std::string& error,
                     std::vector<std::string>& notes);
    bool HasSpool() const { return m_spoolOn.load(); }
    // Pushes a message of the kind the spool keeps: committed to the spool before
    // it returns true. Without a spool (or when the spool cannot be written) it is
    // an ordinary push.
    bool PushSpooled(__SendMessage& message, unsigned priority);
    // Messages that arrived together: PushSpooled for each, all in one spool
    // transaction, committed before it returns.
    struct stSpoolPush {
        __SendMessage* message = nullptr;
        unsigned priority = 0;
        bool queued = false; // the result PushSpooled would give
    };
    void PushSpooledBatch(std::vector<stSpoolPush>& pushes);
    // The network thread, once a pass and without the session lock: commits the
    // removals of what was sent, trims aged messages, and refills the queues from
    // the spool, one batch each. Does nothing without a spool.
    void SpoolPass();
    stSpoolStats SpoolStats();
    // Spool transactions committed since it was attached.
    uint64_t SpoolCommitsForTest();
    // Once the buffer has held kBurstBytes or more and drains, the memory freed
    // with its messages is handed back to the system: messages are allocated on
    // the IPC thread and freed on the network thread, and malloc would otherwise
    // keep the freed chunks in the first thread's arena. Replaceable for tests.
    static constexpr uint32_t kBurstBytes = 4 * 1024 * 1024;
    using MemoryRelease = void (*)();
    void SetMemoryReleaseForTest(MemoryRelease release);

  private:
    uint32_t CountLimit() const;
    // Steps of the operations above, under their lock.
    bool GetSpace(unsigned priority, unsigned bytes) REQUIRES(m_mutex);
    bool RemoveMessage(unsigned index) REQUIRES(m_mutex);
    void IncreaceDropCount() REQUIRES(m_mutex);
    void CountDrop(unsigned priority, DropReason reason);
    // True once per burst, when the buffer has just drained after one; the
    // caller then releases memory with the lock no longer held.
    bool DrainedAfterBurst() REQUIRES(m_mutex);
    bool UnmarkLocked(unsigned priority, enMessageOperator op, bool& drained);
    void ReleaseMemory();
    void WakeLoop();

    olm::CMutexUtil m_mutex{olm::LockRank::kBuffer, olm::LockReentry::kAllowed};
    uint32_t m_nBufferSize GUARDED_BY(m_mutex) = 0;
    uint32_t m_nMsgCount GUARDED_BY(m_mutex) = 0;
    uint32_t m_nDropCount GUARDED_BY(m_mutex) = 0;
    uint32_t m_nDisconnectDropCount GUARDED_BY(m_mutex) = 0;
    uint32_t m_nPeakSize GUARDED_BY(m_mutex) = 0;  // since the buffer last drained
    std::atomic<MemoryRelease> m_release{nullptr}; // null: the C library's trim
    NetWorkQueue m_queues[kQueueCount] GUARDED_BY(m_mutex);
    // Counted under the buffer lock; atomics so one may also be read without it.
    std::atomic<uint64_t> m_submitted[kQueueCount] = {};
    std::atomic<uint64_t> m_sent[kQueueCount] = {};
    std::atomic<uint64_t> m_restored[kQueueCount] = {};
    std::atomic<uint64_t> m_dropped[kQueueCount][kDropReasonCount] = {};
    std::atomic<uint64_t> m_countsVersion{0};
    CLoopWaker* m_waker = nullptr;

    // Spool steps. Lock order: m_spoolMutex, then m_mutex; spool I/O runs under
    // m_spoolMutex only.
    bool UnloadNewestSpooled(unsigned index) REQUIRES(m_mutex);
    bool IsSpooledFront(unsigned index) REQUIRES(m_mutex);
    void PlaceSpooled(__SendMessage& message, unsigned priority) REQUIRES(m_mutex);
    bool PlaceAccepted(stSpoolPush& push, uint64_t id, bool inserted, bool evicted)
        REQUIRES(m_mutex);
    // Rows the spool dropped by a rule leave memory or the backlog, counted.
    void ForgetSpooledRows(const std::vector<stSpoolRemoved>& rows, DropReason reason)
        REQUIRES(m_mutex);
    std::vector<uint64_t> TakeSpoolRemovals();
    void ReturnSpoolRemovals(std::vector<uint64_t>& ids);
    void NoteSpoolWrite(bool ok, const char* what) REQUIRES(m_spoolMutex);
    void RefillFromSpool(unsigned priority) REQUIRES(m_spoolMutex);
    void TrimSpool() REQUIRES(m_spoolMutex);
    void UpdateSpoolStats() REQUIRES(m_spoolMutex);

    std::atomic<bool> m_spoolOn{false};
    olm::CPlainMutexUtil m_spoolMutex ACQUIRED_BEFORE(m_mutex){olm::LockRank::kSpool};
    std::unique_ptr<CSendSpool> m_spool GUARDED_BY(m_spoolMutex);
    bool m_spoolFailing GUARDED_BY(m_spoolMutex) = false;
    uint64_t m_nextSpoolTrimTick GUARDED_BY(m_spoolMutex) = 0;
    uint64_t m_nextSpoolStatsTick GUARDED_BY(m_spoolMutex) = 0;
    stSpoolStats m_spoolStats GUARDED_BY(m_spoolMutex);
    // Rows of each priority up to this number are in memory (or gone); the rest
    // wait in the spool. A change of the generation tells a refill in progress
    // that its batch no longer follows on.
    uint64_t m_spoolLoadedUpTo[kQueueCount] GUARDED_BY(m_mutex) = {};
    uint64_t m_spoolBacklog[kQueueCount] GUARDED_BY(m_mutex) = {};
    uint64_t m_spoolGeneration[kQueueCount] GUARDED_BY(m_mutex) = {};
    uint64_t m_spoolRestoredMaxId GUARDED_BY(m_mutex) = 0;
    // Rows sent or dropped from memory, removed from the spool by the next pass.
    std::vector<uint64_t> m_spoolRemovals GUARDED_BY(m_mutex);
    std::atomic<uint64_t> m_spoolReplayed{0};
    std::atomic<uint64_t> m_spoolDroppedFull{0};
    std::atomic<uint64_t> m_spoolDroppedAged{0};
    std::atomic<uint64_t> m_spoolWriteFailed{0};
};
