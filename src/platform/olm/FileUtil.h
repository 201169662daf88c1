#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/Export.h"
#include "olm/UniqueFd.h"

namespace olm {

// File helpers. Every function returns its failure value and never throws.
class OLM_API CFileUtil {
  public:
    static bool IsFile(const std::string& path); // a regular file
    // Opens `path` for reading without blocking, so that a FIFO or a device there
    // cannot stall the caller, and keeps it only when it is a regular file (a
    // symbolic link to one counts as one). Every reader here opens through it.
    // On refusal the result is invalid and `why`, when given, tells the reason.
    static CUniqueFd OpenRegularFile(const std::string& path, std::string* why = nullptr);
    // Why `path` cannot be opened that way, for a log line; empty when it can.
    static std::string WhyUnreadable(const std::string& path);
    static bool IsExists(const std::string& path);
    // The whole file when it is at most `limit` bytes; empty otherwise.
    static std::string ReadFullFile(const std::string& path, std::size_t limit);
    static bool ReadFullFile(const std::string& path, std::string& out, std::size_t limit);
    // Replaces `lines` with the file's lines without their line ends ("\n" or
    // "\r\n"; a final line end adds no empty line); false when unreadable, when
    // it has more than `limit` lines or when it is larger than 64 MiB.
    static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   std::size_t limit);
    // Reads up to `read` bytes from `offset`; on success `read` holds the count.
    // With `text` true a trailing NUL and anything after it is dropped.
    static bool ReadOffsetFile(const std::string& path, long offset, long& read, std::string& out,
                               bool text);
    // Writes `content`, replacing the file when `append` is false (atomically, as
    // WriteFileAtomic, keeping an existing file's mode; new files get 0600).
    static bool WriteNewFile(const std::string& path, const std::string& content, bool append);
    // Writes the whole file through a temporary file in the same directory,
    // fsync and rename, so readers see the old or the new content, never a part.
    // On failure the target is untouched and no temporary file is left.
    static bool WriteFileAtomic(const std::string& path, const std::string& content,
                                mode_t mode = 0600);
    // True when the file is gone afterwards (also when it was already missing).
    static bool RemoveFile(const std::string& path);
    // Atomic like WriteFileAtomic; the copy gets the source's mode.
    static bool CopyFile(const std::string& from, const std::string& to);
    // Size in bytes, -1 when missing.
    static long long GetFileSize(const std::string& path);
};

} // namespace olm
