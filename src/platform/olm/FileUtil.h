#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/Export.h"

namespace olm {

// File helpers. Every function returns its failure value and never throws.
class OLM_API CFileUtil {
public:
    static bool IsFile(const std::string& path); // a regular file
    static bool IsExists(const std::string& path);
    // The whole file when it is at most `limit` bytes; empty otherwise.
    static std::string ReadFullFile(const std::string& path, std::size_t limit);
    static bool ReadFullFile(const std::string& path, std::string& out, std::size_t limit);
    // Lines without their line ends ("\n" or "\r\n"); false when unreadable or
    // larger than `limit` bytes.
    static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   std::size_t limit);
    // Reads up to `read` bytes from `offset`; on success `read` holds the count.
    // With `text` true a trailing NUL and anything after it is dropped.
    static bool ReadOffsetFile(const std::string& path, long offset, long& read, std::string& out,
                               bool text);
    // Writes `content`, replacing the file when `append` is false.
    static bool WriteNewFile(const std::string& path, const std::string& content, bool append);
    // Writes the whole file through a temporary file in the same directory,
    // fsync and rename, so readers see the old or the new content, never a part.
    static bool WriteFileAtomic(const std::string& path, const std::string& content,
                                mode_t mode = 0600);
    static bool RemoveFile(const std::string& path);
    static bool CopyFile(const std::string& from, const std::string& to);
    // Size in bytes, -1 when missing.
    static long long GetFileSize(const std::string& path);
};

} // namespace olm
