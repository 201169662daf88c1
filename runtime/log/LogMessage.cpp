#include "olm/LogMessage.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "log/RotatingLogFile.h"
#include "olm/Clock.h"
#include "olm/MutexUtil.h"
#include "olm/PlainMutexUtil.h"
#include "olm/TimeUtil.h"

namespace olm {
namespace {

constexpr std::size_t kMaxTextBytes = 64 * 1024;
constexpr int kDefaultLevel = OLM_LOG_INFO;

std::string TimeStamp() {
    const int64_t ms = Clock().WallMs();
    int64_t seconds = ms / 1000;
    int64_t millis = ms % 1000;
    // Before 1970 the remainder is negative, so a second is borrowed to keep millis within 0 to
    // 999: -1500 ms splits into -1 and -500, then becomes -2 and 500.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    struct tm local {};
    char buf[48] = "0000-00-00 00:00:00";
    // When the conversion fails, the zero date already in buf stays and the record is still
    // written.
    if (CTimeUtil::ToLocalTm(seconds, local)) {
        strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    }
    char withMs[64];
    snprintf(withMs, sizeof(withMs), "%s.%03d", buf, static_cast<int>(millis));
    return withMs;
}

// printf-style formatting, cut at kMaxTextBytes.
std::string FormatText(const char* format, va_list args) {
    if (format == nullptr) {
        return std::string();
    }
    char small[1024];
    va_list copy;
    // The first pass uses up its va_list, so it gets a copy and args stays usable for the second
    // pass into the larger buffer.
    va_copy(copy, args);
    const int needed = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) {
        return format; // a broken format: keep what the caller meant to say
    }
    // The terminating zero is not counted in needed: 1023 characters fit into small, 1024 go on to
    // the heap buffer.
    if (static_cast<std::size_t>(needed) < sizeof(small)) {
        return std::string(small, static_cast<std::size_t>(needed));
    }
    const std::size_t length = std::min(static_cast<std::size_t>(needed), kMaxTextBytes);
    // The extra byte takes the terminating zero, which is not part of the returned string.
    std::vector<char> big(length + 1);
    vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), length);
}

void TrimText(std::string& text) {
    // Text from WriteLogMessage has not gone through FormatText, so its length is limited here.
    if (text.size() > kMaxTextBytes) {
        text.resize(kMaxTextBytes);
    }
    // Emit adds the line end itself; trailing breaks would produce empty lines. Breaks inside the
    // text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
}

void WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // One call may take only part of the data, so the loop goes on from done. On an error the
        // rest is dropped.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

struct CLogMessage::Impl {
    std::atomic<int> level{kDefaultLevel};
    std::atomic<bool> toStderr{false};

    CPlainMutexUtil outputMutex;
    CRotatingLogFile file GUARDED_BY(outputMutex);
    // Records the file did not take since start, and in the current episode of
    // failures (told once on stderr when it begins).
    std::atomic<uint64_t> writeFailures{0};
    uint64_t episodeFailures GUARDED_BY(outputMutex) = 0;

    // Re-entrant so a sink may itself log; held while the sink runs so that a
    // sink removed by SetSinkForTest is never called afterwards.
    CMutexUtil sinkMutex;
    Sink sink GUARDED_BY(sinkMutex);

    // With a limit of 3, a record of level 3 passes and one of level 4 does not.
    bool Passes(int recordLevel) const { return recordLevel <= level.load(); }

    // A full disk or a read-only file system must not go unnoticed, nor fill
    // stderr (the journal) with a line per record: the first failure of an
    // episode is told there, the file says how many it lost once it takes
    // records again.
    void NoteFileWrite(int error) REQUIRES(outputMutex) {
        if (error != 0) {
            ++writeFailures;
            if (episodeFailures++ == 0) {
                char reason[128] = {};
                WriteAll(STDERR_FILENO, TimeStamp() + " [2] Log: cannot write " + file.Path() +
                                            ": " + strerror_r(error, reason, sizeof(reason)) +
                                            "; records are lost until it can be written again\n");
            }
            return;
        }
        if (episodeFailures != 0) {
            const uint64_t lost = episodeFailures;
            episodeFailures = 0;
            file.Write(TimeStamp() +
                       " [3] Log: written again; records lost: " + std::to_string(lost) + "\n");
        }
    }

    void Emit(int recordLevel, const std::string& record) {
        const std::string line = record + "\n";
        {
            CPlainMutexLockUtil lock(&outputMutex);
            NoteFileWrite(file.Write(line));
            if (toStderr.load()) {
                WriteAll(STDERR_FILENO, line);
            }
        }
        CMutexLockUtil lock(&sinkMutex);
        if (sink) {
            sink(recordLevel, record);
        }
    }
};

CLogMessage& CLogMessage::GetInstance() {
    // Never destroyed: other threads and static destructors may still log at exit.
    static CLogMessage* instance = new CLogMessage;
    return *instance;
}

CLogMessage::CLogMessage() : m_impl(new Impl) {}

CLogMessage::~CLogMessage() {
    delete m_impl;
}

void CLogMessage::log(int level, const char* source, int line, const char* format, ...) {
    if (!m_impl->Passes(level)) {
        return;
    }
    try {
        va_list args;
        va_start(args, format);
        std::string text = FormatText(format, args);
        va_end(args);
        TrimText(text);
        const std::string record = TimeStamp() + " [" + std::to_string(level) + "] " +
                                   (source != nullptr ? source : "?") + ":" + std::to_string(line) +
                                   " " + text;
        m_impl->Emit(level, record);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void CLogMessage::WriteLogMessage(const std::string& text, int level) {
    if (!m_impl->Passes(level)) {
        return;
    }
    try {
        std::string body = text;
        TrimText(body);
        m_impl->Emit(level, TimeStamp() + " [" + std::to_string(level) + "] " + body);
    } catch (...) {
    }
}

bool CLogMessage::SetLogFile(const std::string& path, std::size_t maxBytes, int keep) {
    try {
        CPlainMutexLockUtil lock(&m_impl->outputMutex);
        m_impl->episodeFailures = 0; // a failing earlier file says nothing about this one
        return m_impl->file.Open(path, maxBytes, keep);
    } catch (...) {
        return false;
    }
}

void CLogMessage::SetLevel(int level) {
    m_impl->level.store(level);
}

int CLogMessage::GetLevel() const {
    return m_impl->level.load();
}

void CLogMessage::SetStderr(bool enabled) {
    m_impl->toStderr.store(enabled);
}

void CLogMessage::EndStderrWith(const std::string& line) {
    try {
        CPlainMutexLockUtil lock(&m_impl->outputMutex);
        // Clearing the flag and writing under one lock makes this line the last output on stderr
        // until SetStderr enables it again.
        m_impl->toStderr.store(false);
        WriteAll(STDERR_FILENO, line);
    } catch (...) {
    }
}

uint64_t CLogMessage::WriteFailures() const {
    return m_impl->writeFailures.load();
}

void CLogMessage::SetSinkForTest(Sink sink) {
    // Waits for a sink that is running on another thread; an empty Sink switches the call off.
    CMutexLockUtil lock(&m_impl->sinkMutex);
    m_impl->sink = std::move(sink);
}

} // namespace olm
