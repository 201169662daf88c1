/*
 * Thin layer over one SQLite statement handle. A caller prepares once, then binds, steps, reads
 * columns and resets for each round; SQLite counts parameters from 1 and columns from 0.
 */
#include "session/SqliteStatement.h"

#include <sqlite3.h>

bool CSqliteStatement::Prepare(sqlite3* db, const char* sql) {
    Finalize();
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) ==
               SQLITE_OK &&
           m_stmt != nullptr;
}

void CSqliteStatement::Finalize() {
    if (m_stmt != nullptr) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
}

bool CSqliteStatement::Bind(int index, int64_t value) {
    return sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
}

// SQLITE_STATIC makes SQLite keep a pointer to the bytes, so value must stay alive and unchanged
// until Reset or a new bind.
bool CSqliteStatement::BindBlob(int index, const std::string& value) {
    // A zero-length blob is still a blob, not NULL.
    return sqlite3_bind_blob64(m_stmt, index, value.empty() ? "" : value.data(), value.size(),
                               SQLITE_STATIC) == SQLITE_OK;
}

int CSqliteStatement::Step() {
    return sqlite3_step(m_stmt);
}

void CSqliteStatement::Reset() {
    // Resetting comes first because SQLite refuses new bindings while a statement is mid-run.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int64_t CSqliteStatement::Int(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::string CSqliteStatement::Blob(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    return data != nullptr && size > 0 ? std::string(static_cast<const char*>(data), size)
                                       : std::string();
}
