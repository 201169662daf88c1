#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/SendMessage.h"
#include "session/SqliteDb.h"
#include "session/SqliteStatement.h"

// A row that left the spool by a rule (evicted for room, aged).
struct stSpoolRemoved {
    uint64_t id = 0;
    unsigned priority = 0;
};

// The durable part of the outgoing buffer: accepted messages kept in an SQLite
// database (WAL, synchronous=NORMAL: a commit survives a crash of the process)
// until they are sent or dropped by a rule. Rows are numbered in the order they
// were accepted, so each priority keeps its order across restarts.
// Not thread-safe: the owner serialises every call.
class CSendSpool {
  public:
    static constexpr unsigned kPriorities = 5;
    static constexpr int kSchemaVersion = 1;
    // A row's number: its acceptance sequence above these bits, its priority in them.
    static constexpr unsigned kPriorityBits = 3;
    static unsigned PriorityOf(uint64_t id) {
        return static_cast<unsigned>(id & ((1u << kPriorityBits) - 1));
    }
    static constexpr const char* kFileName = "spool.db";
    // WAL pages after which the owner's housekeeping checkpoints, so no commit of
    // an accepted message pays for one. Below SQLite's default of 1000, at which a
    // checkpoint outlasted a 1 ms network loop pass about four times a second of
    // a replay; more often still, the first commit after each shows in the p99 of
    // an accept.
    static constexpr int kCheckpointPages = 400;

    struct stRow {
        uint64_t id = 0;
        unsigned priority = 0;
        __SendMessage message;
    };
    using stRemoved = stSpoolRemoved;
    enum InsertResult { kInserted, kRefusedFull, kWriteFailed };

    // True when the module spools this message at all: what restates the present
    // (logins, configuration pulls, heartbeats, the statistics report) is never
    // replayed, nor what must not outlive a connection.
    static bool IsSpoolable(const std::string& type, bool dropOnDisconnect);
    // What a message costs against the size limit.
    static uint64_t RowBytes(const __SendMessage& message);

    // Opens DIR/spool/spool.db, made or checked as a private directory. A spool
    // that SQLite finds damaged, or of a newer schema, is set aside once (renamed,
    // with a line) and a fresh one started; one that is only busy or meets an I/O
    // error is kept. False, with the reason, when no spool can be used now.
    // Without a spool.db there is nothing to restore: the file is made with the
    // first row (a failure then is a failed write).
    bool Open(const std::string& dir, uint64_t maxBytes, int64_t maxAgeMs, std::string& error);
    bool IsOpen() const { return m_db.get() != nullptr; }
    // At a clean stop: closes the database and, when it holds no row and no other
    // connection has it, removes the file, so the next start needs no SQLite
    // until a message is spooled.
    void CloseDroppingIfEmpty();
    // Lines worth logging that Open produced (a spool set aside, a migration).
    const std::vector<std::string>& OpenNotes() const { return m_notes; }

    // One transaction: the removals, then room made by the eviction rule (the
    // oldest row of the lowest priority below `priority` first), then the new
    // row. kRefusedFull when no room can be made (the removals are still done).
    InsertResult Insert(const __SendMessage& message, unsigned priority, int64_t acceptedMs,
                        const std::vector<uint64_t>& removals, uint64_t& id,
                        std::vector<stRemoved>& evicted);
    // A row of a batch: its message, and what became of it.
    struct stInsert {
        const __SendMessage* message = nullptr;
        unsigned priority = 0;
        int64_t acceptedMs = 0;
        InsertResult result = kWriteFailed;
        uint64_t id = 0; // when inserted
    };
    // Insert for many rows in one transaction, each in turn: a later row may
    // evict an earlier one of a lower priority. False when the transaction
    // failed: nothing of it was written and every row is kWriteFailed.
    bool InsertBatch(std::vector<stInsert>& rows, const std::vector<uint64_t>& removals,
                     std::vector<stRemoved>& evicted);
    // Removes the rows in one transaction; rows already gone are ignored.
    bool Remove(const std::vector<uint64_t>& ids);
    // Up to `limit` rows of a priority numbered above `afterId`, in order.
    bool ReadAfter(unsigned priority, uint64_t afterId, unsigned limit, std::vector<stRow>& out);
    // Walks each priority's oldest rows, at most `limit` of each: stamps a row
    // accepted after `nowMs` (the clock was set back) with `nowMs` and removes one
    // accepted before `nowMs` minus the age limit, up to the first row that is
    // neither. `more` tells that a walk reached its limit.
    bool TrimAged(int64_t nowMs, unsigned limit, std::vector<stRemoved>& aged, bool& more);

    // Copies the WAL into the database once it holds kCheckpointPages; the commits
    // themselves never do.
    bool CheckpointIfDue();

    uint64_t Count(unsigned priority) const {
        return priority < kPriorities ? m_count[priority] : 0;
    }
    uint64_t Bytes(unsigned priority) const {
        return priority < kPriorities ? m_bytes[priority] : 0;
    }
    uint64_t TotalBytes() const;
    // Acceptance time of the priority's first row, 0 when it has none.
    int64_t OldestAcceptedMs(unsigned priority);
    // The highest row number found at Open: rows up to it were restored.
    uint64_t RestoredMaxId() const { return m_restoredMaxId; }
    uint64_t RestoredCount() const { return m_restoredCount; }
    std::string LastError() const { return m_deferred ? m_deferredError : m_db.LastError(); }
    // Transactions committed since Open.
    uint64_t Commits() const { return m_commits; }

  private:
    enum OpenOutcome { kOpened, kSetAside, kFailed };
    OpenOutcome OpenFile(const std::string& path, std::string& error);
    bool OpenDeferred();
    static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
    bool Migrate(int version, std::string& error, bool& foreign);
    // Codes that say the file itself is bad, so it is set aside.
    static bool IsDamage(int code);
    void CloseStatements();
    bool PrepareStatements();
    bool LoadCounts(std::string& error);
    void SetAside(const std::string& path, const std::string& why);
    void Forget(unsigned priority, uint64_t bytes);
    bool DeleteRow(uint64_t id, stRemoved* removed);
    bool TrimFront(unsigned priority, int64_t nowMs, unsigned limit, std::vector<stRemoved>& aged,
                   bool& more);
    bool MakeRoom(unsigned priority, uint64_t bytes, std::vector<stRemoved>& evicted);
    bool InsertRow(stInsert& row, std::vector<stRemoved>& evicted);
    struct stCounters {
        uint64_t count[kPriorities];
        uint64_t bytes[kPriorities];
    };
    // The counters follow the rows; a transaction rolled back restores them.
    stCounters SaveCounters() const;
    void RestoreCounters(const stCounters& saved);
    bool Begin();
    bool Commit();
    void Rollback();

    uint64_t m_maxBytes = 0;
    int64_t m_maxAgeMs = 0;
    uint64_t m_count[kPriorities] = {};
    uint64_t m_bytes[kPriorities] = {};
    uint64_t m_restoredMaxId = 0;
    // Row numbers only grow while the spool is open, even when the newest rows
    // go: the buffer tells rows in memory from rows waiting by their number. The
    // low bits of a number are its priority.
    uint64_t m_nextSequence = 1;
    int m_walPages = 0;
    uint64_t m_commits = 0;
    uint64_t m_restoredCount = 0;
    std::vector<std::string> m_notes;
    std::string m_path;
    bool m_deferred = false; // no file yet: made by the first insert
    std::string m_deferredError;
    // Declared before the statements, so they are finalized first.
    CSqliteDb m_db;
    CSqliteStatement m_begin, m_commit, m_rollback;
    // The statements on one priority's table.
    struct stQueueStatements {
        CSqliteStatement insert, remove, oldest, readAfter, front, restamp, oldestAccepted;
    };
    stQueueStatements m_queue[kPriorities];
};
