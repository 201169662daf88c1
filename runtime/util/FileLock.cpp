/*
 * Holds an advisory fcntl write lock on a file for as long as its descriptor stays open. Such
 * locks belong to the process: they do not keep its own threads apart, and closing any other
 * descriptor of the same file drops them.
 */
#include "olm/FileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace olm {

namespace {

// Start and length stay zero, and a zero length reaches to the end of the file however far it
// grows.
flock WholeFile(short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

pid_t PidInFile(int fd) {
    char text[32] = {0};
    const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
}

} // namespace

CFileLock::Result CFileLock::Acquire(const std::string& path, pid_t& holder, std::string& error) {
    holder = 0;
    Release();
    CUniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return kFailed;
    }
    // A holder that exits between the two calls leaves the lock free: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        flock take = WholeFile(F_WRLCK);
        if (::fcntl(fd.get(), F_SETLK, &take) == 0) {
            m_path = path;
            // Only success stores the descriptor; on other returns the local one closes and the
            // object holds nothing.
            m_fd = std::move(fd);
            return kTaken;
        }
        if (errno != EACCES && errno != EAGAIN) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            return kFailed;
        }
        flock probe = WholeFile(F_WRLCK);
        // F_GETLK sets the type to F_UNLCK when nothing conflicts any more.
        if (::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
            holder = probe.l_pid > 0 ? probe.l_pid : PidInFile(fd.get());
            return kHeldByOther;
        }
    }
    // Every attempt lost the race, so the holder is whatever pid the file names, or 0.
    holder = PidInFile(fd.get());
    return kHeldByOther;
}

bool CFileLock::WriteOwnPid(std::string& error) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first keeps the digits of a longer, older pid from trailing the new one.
    if (!m_fd.valid() || ::ftruncate(m_fd.get(), 0) != 0 ||
        ::pwrite(m_fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write " + m_path + ": " + std::strerror(m_fd.valid() ? errno : EBADF);
        return false;
    }
    return true;
}

void CFileLock::Release() {
    m_fd.reset();
    m_path.clear();
}

} // namespace olm
