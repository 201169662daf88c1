#include "session/SendSpool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sqlite3.h>

#include "olm/Clock.h"
#include "olm/DirUtil.h"
#include "protocol/Wire.h"

namespace {

// Types the module sends to restate the present; a replay would restate the past.
const char* const kRestatingTypes[] = {
    CWire::kLoginType,        CWire::kOsVersionType,    CWire::kPullConfType,
    CWire::kPullFileConfType, CWire::kPluginHeartsType, CWire::kObjectHeartsType,
    CWire::kMsgStatInfoType,
};

// Schema steps: kMigrations[v] brings a spool of version v to v + 1.
// One table a priority, ordered by the row number alone: no index to keep up.
#define TARVO_SPOOL_QUEUE(n)                                                                       \
    "CREATE TABLE queue_" #n "(id INTEGER PRIMARY KEY, accepted_ms INTEGER NOT NULL,"              \
    " bytes INTEGER NOT NULL, type BLOB NOT NULL, data BLOB NOT NULL, trace_id BLOB NOT NULL,"     \
    " object_id BLOB NOT NULL);"
const char* const kMigrations[] = {
    TARVO_SPOOL_QUEUE(0) TARVO_SPOOL_QUEUE(1) TARVO_SPOOL_QUEUE(2) TARVO_SPOOL_QUEUE(3)
        TARVO_SPOOL_QUEUE(4),
};
#undef TARVO_SPOOL_QUEUE
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == CSendSpool::kSchemaVersion,
              "one migration step per schema version");

// Row bytes are counted in a 64-bit column; a cap keeps a huge message honest.
int64_t AsInt(uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

bool RenameIfPresent(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

} // namespace

bool CSendSpool::IsSpoolable(const std::string& type, bool dropOnDisconnect) {
    if (dropOnDisconnect) {
        return false;
    }
    return std::none_of(std::begin(kRestatingTypes), std::end(kRestatingTypes),
                        [&](const char* restating) { return type == restating; });
}

uint64_t CSendSpool::RowBytes(const __SendMessage& message) {
    return message.strType.size() + message.strData.size() + message.strTraceId.size() +
           message.strObjId.size();
}

uint64_t CSendSpool::TotalBytes() const {
    uint64_t total = 0;
    for (uint64_t bytes : m_bytes) {
        total += bytes;
    }
    return total;
}

bool CSendSpool::Open(const std::string& dir, uint64_t maxBytes, int64_t maxAgeMs,
                      std::string& error) {
    m_maxBytes = maxBytes;
    m_maxAgeMs = maxAgeMs;
    m_notes.clear();
    if (!olm::CDirUtil::PreparePrivateDir(dir, error)) {
        return false;
    }
    const std::string path = dir + "/" + kFileName;
    m_path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // Nothing to restore: the database is made with the first row, so an
        // empty spool costs no SQLite at all until then.
        std::fill(std::begin(m_count), std::end(m_count), 0);
        std::fill(std::begin(m_bytes), std::end(m_bytes), 0);
        m_restoredMaxId = m_restoredCount = 0;
        m_nextSequence = 1;
        m_deferred = true;
        return true;
    }
    switch (OpenFile(path, error)) {
    case kOpened:
        return true;
    case kFailed:
        return false;
    case kSetAside:
        break;
    }
    // Set aside once; a fresh file that fails too leaves the spool off.
    return OpenFile(path, error) == kOpened;
}

CSendSpool::OpenOutcome CSendSpool::OpenFile(const std::string& path, std::string& error) {
    std::fill(std::begin(m_count), std::end(m_count), 0);
    std::fill(std::begin(m_bytes), std::end(m_bytes), 0);
    if (!m_db.Open(path, error)) {
        return kFailed;
    }
    // The journal mode answers with its new name: anything but "wal" means the
    // file could not be read.
    CSqliteStatement mode;
    const bool wal = mode.Prepare(m_db.get(), "PRAGMA journal_mode=WAL") &&
                     mode.Step() == SQLITE_ROW && mode.Blob(0) == "wal";
    int failure = wal ? SQLITE_OK : m_db.LastErrorCode();
    mode.Finalize();
    CSqliteStatement versionQuery;
    int version = -1;
    if (wal && versionQuery.Prepare(m_db.get(), "PRAGMA user_version") &&
        versionQuery.Step() == SQLITE_ROW) {
        version = static_cast<int>(versionQuery.Int(0));
    } else if (wal) {
        failure = m_db.LastErrorCode();
    }
    versionQuery.Finalize();
    std::string why;
    bool setAside = false;
    if (version < 0) {
        why = "it cannot be read (" + m_db.LastError() + ")";
        setAside = IsDamage(failure);
    } else if (version > kSchemaVersion) {
        why = "its schema version " + std::to_string(version) + " is newer than " +
              std::to_string(kSchemaVersion);
        setAside = true;
    } else if (!m_db.Exec("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0", why) ||
               !Migrate(version, why, setAside) || !PrepareStatements() || !LoadCounts(why)) {
        setAside = setAside || IsDamage(m_db.LastErrorCode());
        why = "it cannot be used (" + why + ")";
    } else {
        sqlite3_wal_hook(m_db.get(), &CSendSpool::OnWalCommit, this);
        // What the counting read is not needed again soon: an idle spool holds no
        // pages in memory.
        sqlite3_db_release_memory(m_db.get());
        return kOpened;
    }
    if (!setAside) {
        // Busy, out of memory, an I/O error: nothing says the file is bad, so it
        // is kept for the next start.
        CloseStatements();
        m_db.Close();
        error = path + ": " + why;
        return kFailed;
    }
    SetAside(path, why);
    return kSetAside;
}

bool CSendSpool::IsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool CSendSpool::Migrate(int version, std::string& error, bool& foreign) {
    if (version == 0) {
        // Version 0 is a new, empty file; anything in it is not ours.
        CSqliteStatement tables;
        if (!tables.Prepare(m_db.get(), "SELECT count(*) FROM sqlite_schema") ||
            tables.Step() != SQLITE_ROW) {
            error = m_db.LastError();
            return false;
        }
        if (tables.Int(0) != 0) {
            error = "tables of an unknown schema";
            foreign = true;
            return false;
        }
    }
    for (int step = version; step < kSchemaVersion; ++step) {
        const std::string sql = std::string("BEGIN IMMEDIATE;") + kMigrations[step] +
                                "PRAGMA user_version=" + std::to_string(step + 1) + ";COMMIT;";
        if (!m_db.Exec(sql.c_str(), error)) {
            std::string ignored;
            m_db.Exec("ROLLBACK", ignored);
            return false;
        }
        if (step > 0) {
            m_notes.push_back("spool schema migrated to version " + std::to_string(step + 1));
        }
    }
    return true;
}

bool CSendSpool::PrepareStatements() {
    sqlite3* db = m_db.get();
    if (!m_begin.Prepare(db, "BEGIN IMMEDIATE") || !m_commit.Prepare(db, "COMMIT") ||
        !m_rollback.Prepare(db, "ROLLBACK")) {
        return false;
    }
    for (unsigned priority = 0; priority < kPriorities; ++priority) {
        const std::string table = "queue_" + std::to_string(priority);
        stQueueStatements& q = m_queue[priority];
        const std::string insert = "INSERT INTO " + table +
                                   "(id, accepted_ms, bytes, type, data, trace_id, object_id)"
                                   " VALUES(?, ?, ?, ?, ?, ?, ?)";
        const std::string remove = "DELETE FROM " + table + " WHERE id = ? RETURNING bytes";
        const std::string oldest = "SELECT id FROM " + table + " ORDER BY id LIMIT 1";
        const std::string readAfter = "SELECT id, type, data, trace_id, object_id FROM " + table +
                                      " WHERE id > ? ORDER BY id LIMIT ?";
        const std::string front = "SELECT id, accepted_ms FROM " + table + " ORDER BY id LIMIT ?";
        const std::string restamp = "UPDATE " + table + " SET accepted_ms = ? WHERE id = ?";
        const std::string oldestAccepted =
            "SELECT accepted_ms FROM " + table + " ORDER BY id LIMIT 1";
        if (!q.insert.Prepare(db, insert.c_str()) || !q.remove.Prepare(db, remove.c_str()) ||
            !q.oldest.Prepare(db, oldest.c_str()) || !q.readAfter.Prepare(db, readAfter.c_str()) ||
            !q.front.Prepare(db, front.c_str()) || !q.restamp.Prepare(db, restamp.c_str()) ||
            !q.oldestAccepted.Prepare(db, oldestAccepted.c_str())) {
            return false;
        }
    }
    return true;
}

bool CSendSpool::LoadCounts(std::string& error) {
    m_restoredMaxId = 0;
    m_restoredCount = 0;
    for (unsigned priority = 0; priority < kPriorities; ++priority) {
        CSqliteStatement counts;
        const std::string sql =
            "SELECT count(*), total(bytes), max(id) FROM queue_" + std::to_string(priority);
        if (!counts.Prepare(m_db.get(), sql.c_str()) || counts.Step() != SQLITE_ROW) {
            error = m_db.LastError();
            return false;
        }
        m_count[priority] = static_cast<uint64_t>(counts.Int(0));
        m_bytes[priority] = static_cast<uint64_t>(counts.Int(1));
        m_restoredCount += m_count[priority];
        m_restoredMaxId = std::max(m_restoredMaxId, static_cast<uint64_t>(counts.Int(2)));
    }
    m_nextSequence = (m_restoredMaxId >> kPriorityBits) + 1;
    return true;
}

void CSendSpool::CloseStatements() {
    for (stQueueStatements& q : m_queue) {
        for (CSqliteStatement* statement : {&q.insert, &q.remove, &q.oldest, &q.readAfter, &q.front,
                                            &q.restamp, &q.oldestAccepted}) {
            statement->Finalize();
        }
    }
    for (CSqliteStatement* statement : {&m_rollback, &m_commit, &m_begin}) {
        statement->Finalize();
    }
}

void CSendSpool::SetAside(const std::string& path, const std::string& why) {
    CloseStatements();
    m_db.Close();
    const std::string aside = path + ".set-aside-" + std::to_string(olm::Clock().WallMs() / 1000);
    bool moved = RenameIfPresent(path, aside);
    for (const char* suffix : {"-wal", "-shm"}) {
        moved = RenameIfPresent(path + suffix, aside + suffix) && moved;
    }
    m_notes.push_back("spool " + path + " set aside as " + aside + ": " + why +
                      (moved ? "; a fresh one is started" : "; it could not be renamed"));
}

void CSendSpool::Forget(unsigned priority, uint64_t bytes) {
    if (priority < kPriorities) {
        m_count[priority] -= std::min<uint64_t>(m_count[priority], 1);
        m_bytes[priority] -= std::min(m_bytes[priority], bytes);
    }
}

bool CSendSpool::DeleteRow(uint64_t id, stRemoved* removed) {
    const unsigned priority = PriorityOf(id);
    if (priority >= kPriorities) {
        return true; // never a row of ours
    }
    CSqliteStatement& remove = m_queue[priority].remove;
    remove.Reset();
    remove.Bind(1, AsInt(id));
    int rc = remove.Step();
    if (rc == SQLITE_ROW) {
        Forget(priority, static_cast<uint64_t>(remove.Int(0)));
        if (removed != nullptr) {
            *removed = {id, priority};
        }
        rc = remove.Step();
    }
    remove.Reset();
    return rc == SQLITE_DONE;
}

bool CSendSpool::MakeRoom(unsigned priority, uint64_t bytes, std::vector<stRemoved>& evicted) {
    for (unsigned victim = kPriorities - 1; victim > priority; --victim) {
        while (TotalBytes() + bytes > m_maxBytes && m_count[victim] > 0) {
            CSqliteStatement& oldest = m_queue[victim].oldest;
            oldest.Reset();
            if (oldest.Step() != SQLITE_ROW) {
                oldest.Reset();
                return false;
            }
            const uint64_t id = static_cast<uint64_t>(oldest.Int(0));
            oldest.Reset();
            stRemoved removed;
            if (!DeleteRow(id, &removed)) {
                return false;
            }
            evicted.push_back(removed);
        }
    }
    return true;
}

CSendSpool::stCounters CSendSpool::SaveCounters() const {
    stCounters saved;
    std::copy(std::begin(m_count), std::end(m_count), saved.count);
    std::copy(std::begin(m_bytes), std::end(m_bytes), saved.bytes);
    return saved;
}

void CSendSpool::RestoreCounters(const stCounters& saved) {
    std::copy(std::begin(saved.count), std::end(saved.count), m_count);
    std::copy(std::begin(saved.bytes), std::end(saved.bytes), m_bytes);
}

bool CSendSpool::Begin() {
    m_begin.Reset();
    const bool ok = m_begin.Step() == SQLITE_DONE;
    m_begin.Reset();
    return ok;
}

bool CSendSpool::Commit() {
    m_commit.Reset();
    const bool ok = m_commit.Step() == SQLITE_DONE;
    m_commit.Reset();
    m_commits += ok;
    return ok;
}

void CSendSpool::Rollback() {
    m_rollback.Reset();
    m_rollback.Step();
    m_rollback.Reset();
}

CSendSpool::InsertResult CSendSpool::Insert(const __SendMessage& message, unsigned priority,
                                            int64_t acceptedMs,
                                            const std::vector<uint64_t>& removals, uint64_t& id,
                                            std::vector<stRemoved>& evicted) {
    std::vector<stInsert> rows(1);
    rows[0].message = &message;
    rows[0].priority = priority;
    rows[0].acceptedMs = acceptedMs;
    InsertBatch(rows, removals, evicted);
    id = rows[0].id;
    return rows[0].result;
}

bool CSendSpool::InsertBatch(std::vector<stInsert>& rows, const std::vector<uint64_t>& removals,
                             std::vector<stRemoved>& evicted) {
    for (stInsert& row : rows) {
        row.result = kWriteFailed;
        row.id = 0;
    }
    if (m_deferred && !OpenDeferred()) {
        return false;
    }
    if (!IsOpen()) {
        return false;
    }
    const stCounters saved = SaveCounters();
    const uint64_t sequence = m_nextSequence;
    const size_t evictedBefore = evicted.size();
    auto fail = [&]() {
        Rollback();
        RestoreCounters(saved);
        m_nextSequence = sequence;
        evicted.resize(evictedBefore);
        for (stInsert& row : rows) {
            row.result = kWriteFailed;
            row.id = 0;
        }
        return false;
    };
    if (!Begin()) {
        return false;
    }
    for (uint64_t removal : removals) {
        if (!DeleteRow(removal, nullptr)) {
            return fail();
        }
    }
    for (stInsert& row : rows) {
        if (!InsertRow(row, evicted)) {
            return fail();
        }
    }
    return Commit() || fail();
}

// One row inside an open transaction; false when a statement failed.
bool CSendSpool::InsertRow(stInsert& row, std::vector<stRemoved>& evicted) {
    if (row.priority >= kPriorities || row.message == nullptr) {
        return true; // stays kWriteFailed: the caller keeps it in memory
    }
    const __SendMessage& message = *row.message;
    const uint64_t bytes = RowBytes(message);
    if (!MakeRoom(row.priority, bytes, evicted)) {
        return false;
    }
    if (TotalBytes() + bytes > m_maxBytes) {
        row.result = kRefusedFull;
        return true;
    }
    const uint64_t rowId = (m_nextSequence << kPriorityBits) | row.priority;
    CSqliteStatement& insert = m_queue[row.priority].insert;
    insert.Reset();
    insert.Bind(1, AsInt(rowId));
    insert.Bind(2, row.acceptedMs);
    insert.Bind(3, AsInt(bytes));
    insert.BindBlob(4, message.strType);
    insert.BindBlob(5, message.strData);
    insert.BindBlob(6, message.strTraceId);
    insert.BindBlob(7, message.strObjId);
    const bool inserted = insert.Step() == SQLITE_DONE;
    insert.Reset();
    if (!inserted) {
        return false;
    }
    ++m_nextSequence;
    row.id = rowId;
    row.result = kInserted;
    ++m_count[row.priority];
    m_bytes[row.priority] += bytes;
    return true;
}

bool CSendSpool::OpenDeferred() {
    std::string error;
    OpenOutcome outcome = OpenFile(m_path, error);
    if (outcome == kSetAside) {
        outcome = OpenFile(m_path, error); // made meanwhile by someone else, and bad
    }
    if (outcome != kOpened) {
        m_deferredError = error;
        return false;
    }
    m_deferred = false;
    m_deferredError.clear();
    return true;
}

void CSendSpool::CloseDroppingIfEmpty() {
    if (!IsOpen()) {
        return;
    }
    const bool empty = TotalBytes() == 0 && std::all_of(std::begin(m_count), std::end(m_count),
                                                        [](uint64_t count) { return count == 0; });
    CloseStatements();
    m_db.Close();
    // The last connection to close removes the WAL; one left behind means
    // another connection or a failed checkpoint, and then the file stays.
    struct stat st {};
    const std::string wal = m_path + "-wal";
    if (empty && ::lstat(wal.c_str(), &st) != 0 && errno == ENOENT) {
        ::unlink(m_path.c_str());
        ::unlink((m_path + "-shm").c_str());
    }
}

bool CSendSpool::Remove(const std::vector<uint64_t>& ids) {
    if (ids.empty()) {
        return true;
    }
    if (!IsOpen()) {
        return false;
    }
    const stCounters saved = SaveCounters();
    if (!Begin()) {
        return false;
    }
    bool ok = true;
    for (uint64_t id : ids) {
        ok = ok && DeleteRow(id, nullptr);
    }
    if (ok && Commit()) {
        return true;
    }
    Rollback();
    RestoreCounters(saved);
    return false;
}

bool CSendSpool::ReadAfter(unsigned priority, uint64_t afterId, unsigned limit,
                           std::vector<stRow>& out) {
    out.clear();
    if (m_deferred) {
        return true; // no rows yet
    }
    if (!IsOpen() || priority >= kPriorities) {
        return false;
    }
    CSqliteStatement& read = m_queue[priority].readAfter;
    read.Reset();
    read.Bind(1, AsInt(afterId));
    read.Bind(2, limit);
    int rc = SQLITE_ROW;
    while ((rc = read.Step()) == SQLITE_ROW) {
        stRow row;
        row.id = static_cast<uint64_t>(read.Int(0));
        row.priority = priority;
        row.message.strType = read.Blob(1);
        row.message.strData = read.Blob(2);
        row.message.strTraceId = read.Blob(3);
        row.message.strObjId = read.Blob(4);
        out.push_back(std::move(row));
    }
    read.Reset();
    return rc == SQLITE_DONE;
}

bool CSendSpool::TrimAged(int64_t nowMs, unsigned limit, std::vector<stRemoved>& aged, bool& more) {
    more = false;
    if (m_deferred) {
        return true; // no rows yet
    }
    if (!IsOpen()) {
        return false;
    }
    const stCounters saved = SaveCounters();
    const size_t agedBefore = aged.size();
    if (!Begin()) {
        return false;
    }
    bool ok = true;
    for (unsigned priority = 0; ok && priority < kPriorities; ++priority) {
        ok = TrimFront(priority, nowMs, limit, aged, more);
    }
    if (ok && Commit()) {
        return true;
    }
    Rollback();
    RestoreCounters(saved);
    aged.resize(agedBefore);
    return false;
}

// Rows are accepted in the order of their numbers, so the oldest lead: the walk
// stops at the first row that is neither aged nor stamped in the future.
bool CSendSpool::TrimFront(unsigned priority, int64_t nowMs, unsigned limit,
                           std::vector<stRemoved>& aged, bool& more) {
    std::vector<std::pair<uint64_t, int64_t>> front;
    stQueueStatements& q = m_queue[priority];
    q.front.Reset();
    q.front.Bind(1, limit);
    int rc = SQLITE_ROW;
    while ((rc = q.front.Step()) == SQLITE_ROW) {
        front.emplace_back(static_cast<uint64_t>(q.front.Int(0)), q.front.Int(1));
    }
    q.front.Reset();
    if (rc != SQLITE_DONE) {
        return false;
    }
    for (const auto& [id, accepted] : front) {
        if (accepted > nowMs) {
            q.restamp.Reset();
            q.restamp.Bind(1, nowMs);
            q.restamp.Bind(2, AsInt(id));
            const bool restamped = q.restamp.Step() == SQLITE_DONE;
            q.restamp.Reset();
            if (!restamped) {
                return false;
            }
        } else if (accepted < nowMs - m_maxAgeMs) {
            stRemoved removed;
            if (!DeleteRow(id, &removed)) {
                return false;
            }
            aged.push_back(removed);
        } else {
            return true;
        }
    }
    more = more || front.size() == limit;
    return true;
}

int CSendSpool::OnWalCommit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
    static_cast<CSendSpool*>(self)->m_walPages = pages;
    return SQLITE_OK;
}

bool CSendSpool::CheckpointIfDue() {
    if (!IsOpen() || m_walPages < kCheckpointPages) {
        return true;
    }
    m_walPages = 0;
    return sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr) == SQLITE_OK;
}

int64_t CSendSpool::OldestAcceptedMs(unsigned priority) {
    if (!IsOpen() || priority >= kPriorities || m_count[priority] == 0) {
        return 0;
    }
    CSqliteStatement& oldest = m_queue[priority].oldestAccepted;
    oldest.Reset();
    const int64_t accepted = oldest.Step() == SQLITE_ROW ? oldest.Int(0) : 0;
    oldest.Reset();
    return accepted;
}
