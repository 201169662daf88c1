#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// One prepared statement, finalized on destruction. Reset() makes it ready for
// the next use with fresh bindings.
class CSqliteStatement {
  public:
    CSqliteStatement() = default;
    ~CSqliteStatement() { Finalize(); }
    CSqliteStatement(const CSqliteStatement&) = delete;
    CSqliteStatement& operator=(const CSqliteStatement&) = delete;

    bool Prepare(sqlite3* db, const char* sql);
    void Finalize();
    bool Ok() const { return m_stmt != nullptr; }

    bool Bind(int index, int64_t value);
    // Bytes, not text: stored exactly as given.
    bool BindBlob(int index, const std::string& value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    void Reset();
    int64_t Int(int column) const;
    std::string Blob(int column) const;

  private:
    sqlite3_stmt* m_stmt = nullptr;
};
