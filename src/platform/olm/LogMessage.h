#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/Export.h"

namespace olm {

// Log levels the module uses.
enum OlmLogLevel { OLM_LOG_FAIL = 2, OLM_LOG_WARN = 3, OLM_LOG_INFO = 4 };

// The process-wide log. Records carry time, level, source name and line:
//   2026-12-22 13:26:08.123 [4] NetWork:120 text
// Thread-safe. Writes to the file the host sets (rotated by size), optionally to
// stderr too; records above the level filter are dropped.
class OLM_API CLogMessage {
  public:
    static CLogMessage& GetInstance();

    void log(int level, const char* source, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void WriteLogMessage(const std::string& text, int level);

    // Host configuration. maxBytes is the size at which the file rotates to
    // path.1 (up to `keep` old files); missing parent directories are created.
    // An empty path closes the file. WriteLogMessage records carry no source:line.
    bool SetLogFile(const std::string& path, std::size_t maxBytes = 10 * 1024 * 1024, int keep = 3);
    void SetLevel(int level);
    int GetLevel() const;
    void SetStderr(bool enabled);
    // Stops the copy to stderr and writes `line` there as the last thing the log
    // puts on stderr: no record of any thread follows it.
    void EndStderrWith(const std::string& line);

    // Records the log file did not take (full disk, read-only file system, ...)
    // since start.
    uint64_t WriteFailures() const;

    // Tests observe records through a sink: (level, formatted record).
    using Sink = std::function<void(int level, const std::string& record)>;
    void SetSinkForTest(Sink sink);

    CLogMessage(const CLogMessage&) = delete;
    CLogMessage& operator=(const CLogMessage&) = delete;

  private:
    CLogMessage();
    ~CLogMessage();
    struct Impl;
    Impl* m_impl;
};

} // namespace olm

// Shorthand used across the project: OLM_LOG(4, "NetWork", "connected %s", host)
#define OLM_LOG(level, source, ...)                                                                \
    ::olm::CLogMessage::GetInstance().log((level), (source), __LINE__, __VA_ARGS__)
