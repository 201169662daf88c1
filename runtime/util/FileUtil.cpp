#include "olm/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "olm/UniqueFd.h"

namespace olm {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Whatever its line limit, a file read by lines is bounded in bytes too.
constexpr std::size_t kMaxLineFileBytes = 64 * 1024 * 1024;

// Reads to end of file, handing each chunk to consume. False on a read error or
// when consume refuses a chunk.
template <typename Consume> bool ReadChunks(int fd, Consume consume) {
    char buffer[kChunk];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!consume(buffer, static_cast<std::size_t>(n))) {
            return false;
        }
    }
}

// Reads to end of file. False on a read error or when more than `limit` bytes come.
bool ReadAll(int fd, std::size_t limit, std::string& out) {
    out.clear();
    return ReadChunks(fd, [&](const char* data, std::size_t size) {
        if (out.size() + size > limit) {
            return false;
        }
        out.append(data, size);
        return true;
    });
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CopyFd(int from, int to) {
    return ReadChunks(from,
                      [&](const char* data, std::size_t size) { return WriteAll(to, data, size); });
}

void SplitPath(const std::string& path, std::string& dir, std::string& base) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// Makes the rename itself durable. The new content is already in place when this
// runs, so a failure here is not reported as a failed write.
void SyncDirectory(const std::string& dir) {
    CUniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

// A temp file older than this was left by a writer that died before its rename;
// a live writer renames its own within milliseconds.
constexpr time_t kStaleTempSeconds = 60;

// Removes the temp files of `base` that a killed writer left in `dir`, so crashes
// do not pile them up.
void RemoveStaleTemps(const std::string& dir, const std::string& base) {
    const std::string prefix = "." + base + ".tmp";
    const std::size_t nameLength = prefix.size() + 6; // mkostemp's six characters
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
    if (!entries) {
        return;
    }
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name.size() != nameLength || name.compare(0, prefix.size(), prefix) != 0 ||
            ::fstatat(::dirfd(entries.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_mtime > now - kStaleTempSeconds) {
            continue;
        }
        ::unlinkat(::dirfd(entries.get()), entry->d_name, 0);
    }
}

// Temp file in the target's directory, filled by `fill`, synced, given `mode` and
// renamed over `path`. On any failure the temp file goes and `path` is untouched.
bool ReplaceAtomically(const std::string& path, mode_t mode,
                       const std::function<bool(int fd)>& fill) {
    std::string dir;
    std::string base;
    SplitPath(path, dir, base);
    if (base.empty()) {
        return false;
    }
    std::string temp = dir + "/." + base + ".tmpXXXXXX";
    CUniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    bool ok = fill(fd.get()) && ::fsync(fd.get()) == 0 && ::fchmod(fd.get(), mode & 07777) == 0;
    ok = fd.closeChecked() && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int cause = errno; // for the caller's message
        ::unlink(temp.c_str());
        errno = cause;
        return false;
    }
    SyncDirectory(dir);
    RemoveStaleTemps(dir, base);
    return true;
}

} // namespace

CUniqueFd CFileUtil::OpenRegularFile(const std::string& path, std::string* why) {
    const auto refuse = [why](const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return CUniqueFd();
    };
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; O_NOCTTY:
    // a terminal there does not become the process's.
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        return refuse(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return refuse(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

std::string CFileUtil::WhyUnreadable(const std::string& path) {
    std::string why;
    return OpenRegularFile(path, &why).valid() ? std::string() : why;
}

bool CFileUtil::IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CFileUtil::IsExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string CFileUtil::ReadFullFile(const std::string& path, std::size_t limit) {
    std::string out;
    if (!ReadFullFile(path, out, limit)) {
        out.clear();
    }
    return out;
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    CUniqueFd fd(OpenRegularFile(path));
    if (!fd.valid() || !ReadAll(fd.get(), limit, out)) {
        out.clear();
        return false;
    }
    return true;
}

bool CFileUtil::ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   std::size_t limit) {
    lines.clear();
    CUniqueFd fd(OpenRegularFile(path));
    if (!fd.valid()) {
        return false;
    }
    std::string partial; // the line still being read
    std::size_t bytes = 0;
    const auto take = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        return lines.size() <= limit;
    };
    const bool ok = ReadChunks(fd.get(), [&](const char* data, std::size_t size) {
        bytes += size;
        if (bytes > kMaxLineFileBytes) {
            return false;
        }
        for (std::size_t start = 0; start < size;) {
            const char* end =
                static_cast<const char*>(std::memchr(data + start, '\n', size - start));
            if (end == nullptr) {
                partial.append(data + start, size - start);
                break;
            }
            partial.append(data + start, static_cast<std::size_t>(end - data) - start);
            if (!take(std::move(partial))) {
                return false;
            }
            partial.clear();
            start = static_cast<std::size_t>(end - data) + 1;
        }
        return true;
    });
    if (!ok || (!partial.empty() && !take(std::move(partial)))) {
        lines.clear();
        return false;
    }
    return true;
}

bool CFileUtil::ReadOffsetFile(const std::string& path, long offset, long& read, std::string& out,
                               bool text) {
    out.clear();
    if (offset < 0 || read < 0) {
        return false;
    }
    CUniqueFd fd(OpenRegularFile(path));
    if (!fd.valid()) {
        return false;
    }
    // Read in chunks so a huge count costs only what the file holds.
    const std::size_t wanted = static_cast<std::size_t>(read);
    char buffer[kChunk];
    while (out.size() < wanted) {
        std::size_t ask = std::min(sizeof(buffer), wanted - out.size());
        ssize_t n = ::pread(fd.get(), buffer, ask, offset + static_cast<long>(out.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.clear();
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    read = static_cast<long>(out.size());
    if (text) {
        std::string::size_type nul = out.find('\0');
        if (nul != std::string::npos) {
            out.resize(nul);
        }
    }
    return true;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& content, bool append) {
    if (!append) {
        // A replaced file keeps its permissions; a new one gets 0600.
        struct stat st {};
        mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
        return WriteFileAtomic(path, content, mode);
    }
    CUniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return false;
    }
    bool ok = WriteAll(fd.get(), content.data(), content.size());
    return fd.closeChecked() && ok;
}

bool CFileUtil::WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
    return ReplaceAtomically(
        path, mode, [&content](int fd) { return WriteAll(fd, content.data(), content.size()); });
}

bool CFileUtil::RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool CFileUtil::CopyFile(const std::string& from, const std::string& to) {
    CUniqueFd source(OpenRegularFile(from));
    struct stat st {};
    if (!source.valid() || ::fstat(source.get(), &st) != 0) {
        return false;
    }
    int sourceFd = source.get();
    return ReplaceAtomically(to, st.st_mode & 07777,
                             [sourceFd](int fd) { return CopyFd(sourceFd, fd); });
}

long long CFileUtil::GetFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

} // namespace olm
