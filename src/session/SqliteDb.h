#pragma once

#include <string>

struct sqlite3;

// Owns one SQLite connection and closes it on destruction. Statements made on it
// must be destroyed first.
class CSqliteDb {
  public:
    CSqliteDb() = default;
    ~CSqliteDb() { Close(); }
    CSqliteDb(const CSqliteDb&) = delete;
    CSqliteDb& operator=(const CSqliteDb&) = delete;

    // Opens (creating) the database file; false with the reason in `error`.
    bool Open(const std::string& path, std::string& error);
    void Close();
    sqlite3* get() const { return m_db; }
    // Runs statements that return no rows of interest.
    bool Exec(const char* sql, std::string& error);
    // The text of the last error on this connection.
    std::string LastError() const;
    // The extended code of the last error, 0 without a connection.
    int LastErrorCode() const;

  private:
    sqlite3* m_db = nullptr;
};
