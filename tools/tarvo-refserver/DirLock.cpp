/*
 * Takes an exclusive lock on a file in the server's directory and keeps the descriptor open to
 * hold it.
 */
#include "DirLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cstring>

bool CDirLock::Acquire(const std::string& dir, std::string& error) {
    const std::string path = dir + "/server.lock";
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the
    // lock.
    m_fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_fd.valid()) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting.
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another tarvo-refserver is running with --dir " + dir +
                                           " (" + path + " is locked)"
                                     : "cannot lock " + path + ": " + std::strerror(errno);
        m_fd.reset();
        return false;
    }
    return true;
}
