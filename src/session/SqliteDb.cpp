#include "session/SqliteDb.h"

#include <sqlite3.h>

bool CSqliteDb::Open(const std::string& path, std::string& error) {
    Close();
    sqlite3* db = nullptr;
    // The owner serialises every use of the connection.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return false;
    }
    // No lookaside slots: the spool runs few statements at a time, and an idle
    // connection keeps no memory of its own beyond its page cache.
    sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    m_db = db;
    return true;
}

void CSqliteDb::Close() {
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool CSqliteDb::Exec(const char* sql, std::string& error) {
    if (m_db == nullptr) {
        error = "not open";
        return false;
    }
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

std::string CSqliteDb::LastError() const {
    return m_db != nullptr ? sqlite3_errmsg(m_db) : "not open";
}

int CSqliteDb::LastErrorCode() const {
    return m_db != nullptr ? sqlite3_extended_errcode(m_db) : 0;
}
