/*
 * Wraps one path and at most one open descriptor, which the object owns and closes. The metadata
 * calls use the descriptor while it is open, so they follow that file even if the path is renamed
 * or replaced; otherwise they go by path.
 */
#include "olm/FileCom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olm {

CFileCom::CFileCom(const std::string& path) : m_path(path) {}

CFileCom::~CFileCom() {
    close();
}

bool CFileCom::open(int flag) {
    close();
    // The mode 0600 matters only when the flags create the file.
    m_fd = ::open(m_path.c_str(), flag | O_CLOEXEC, 0600);
    return m_fd >= 0;
}

void CFileCom::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // -1 marks the object closed, so the destructor or a reopen does not close a reused
        // descriptor number.
        m_fd = -1;
    }
}

long long CFileCom::size() const {
    struct stat st {};
    int rc = m_fd >= 0 ? ::fstat(m_fd, &st) : ::stat(m_path.c_str(), &st);
    return rc == 0 ? static_cast<long long>(st.st_size) : -1;
}

unsigned CFileCom::GetPermissions() const {
    struct stat st {};
    int rc = m_fd >= 0 ? ::fstat(m_fd, &st) : ::stat(m_path.c_str(), &st);
    // 0 means failure as well as a file with no permission bits.
    return rc == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

bool CFileCom::SetPermissions(unsigned mode) {
    mode_t bits = static_cast<mode_t>(mode & 07777);
    return (m_fd >= 0 ? ::fchmod(m_fd, bits) : ::chmod(m_path.c_str(), bits)) == 0;
}

} // namespace olm
