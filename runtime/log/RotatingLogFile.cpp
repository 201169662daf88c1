#include "log/RotatingLogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olm {
namespace {

void MakeParentDirs(const std::string& path) {
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        mkdir(path.substr(0, pos).c_str(), 0700);
    }
}

std::string Numbered(const std::string& path, int n) {
    return path + "." + std::to_string(n);
}

} // namespace

CRotatingLogFile::~CRotatingLogFile() {
    Close();
}

bool CRotatingLogFile::Open(const std::string& path, std::size_t maxBytes, int keep) {
    Close();
    m_path = path;
    m_maxBytes = maxBytes;
    m_keep = keep;
    if (path.empty()) {
        return false;
    }
    MakeParentDirs(path);
    return Reopen(false);
}

int CRotatingLogFile::Write(const std::string& record) {
    if (m_path.empty()) {
        return 0;
    }
    if (m_fd < 0 && !Reopen(false)) {
        return m_openError;
    }
    if (m_maxBytes > 0 && m_size > 0 && m_size + record.size() > m_maxBytes) {
        Rotate();
        if (m_fd < 0) {
            return m_openError;
        }
    }
    const char* data = record.data();
    std::size_t left = record.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        m_size += static_cast<std::size_t>(n);
    }
    return 0;
}

void CRotatingLogFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_size = 0;
}

// Symlinks are never followed and only a regular file is written, so nobody
// who can place a link where the log goes can have the log appended to, or
// truncate, another file. O_NONBLOCK keeps a FIFO planted there from blocking.
bool CRotatingLogFile::Reopen(bool fresh) {
    Close();
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    m_fd = ::open(m_path.c_str(), flags | (fresh ? O_EXCL : 0), 0640);
    if (m_fd < 0 && fresh && errno == EEXIST) {
        m_fd = ::open(m_path.c_str(), flags, 0640); // something new is there: append to it
    }
    if (m_fd < 0) {
        m_openError = errno;
        return false;
    }
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Close();
        m_openError = EINVAL; // not a regular file
        return false;
    }
    m_size = static_cast<std::size_t>(st.st_size);
    return true;
}

void CRotatingLogFile::Rotate() {
    if (m_keep <= 0) {
        // No old files: empty the file already open, never a path looked up again.
        if (::ftruncate(m_fd, 0) == 0) {
            m_size = 0;
        }
        return;
    }
    for (int i = m_keep - 1; i >= 1; --i) {
        ::rename(Numbered(m_path, i).c_str(), Numbered(m_path, i + 1).c_str());
    }
    ::rename(m_path.c_str(), Numbered(m_path, 1).c_str());
    Reopen(true);
}

} // namespace olm
