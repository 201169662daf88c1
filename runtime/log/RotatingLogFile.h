#pragma once

#include <cstddef>
#include <string>

namespace olm {

// An append-only log file that rotates by size: when the next record would take
// the file past maxBytes, path.(keep-1) becomes path.keep, ..., path becomes
// path.1, and a fresh path is started (with keep <= 0 the file is emptied). The
// path is never followed through a symlink and must be a regular file. Not
// thread-safe; the log serialises calls.
class CRotatingLogFile {
  public:
    CRotatingLogFile() = default;
    ~CRotatingLogFile();

    // Opens (creating missing parent directories) and appends to `path`.
    // maxBytes 0 means no rotation; keep <= 0 keeps no old files.
    bool Open(const std::string& path, std::size_t maxBytes, int keep);
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    // Writes one whole record: 0, or the errno of the failure (the record is
    // then lost, whole or in part). A file that could not be opened is opened
    // again by the next record, so writing resumes by itself.
    int Write(const std::string& record);

    CRotatingLogFile(const CRotatingLogFile&) = delete;
    CRotatingLogFile& operator=(const CRotatingLogFile&) = delete;

  private:
    void Close();
    // With `fresh` a new file is created (appending to one that appeared meanwhile).
    bool Reopen(bool fresh);
    void Rotate();

    std::string m_path;
    std::size_t m_maxBytes = 0;
    int m_keep = 0;
    int m_fd = -1;
    std::size_t m_size = 0;
    int m_openError = 0; // why the last open failed
};

} // namespace olm
