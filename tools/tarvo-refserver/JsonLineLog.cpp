/*
 * Keeps one append descriptor and writes each JSON text with its line feed through it, going on
 * from where a short write stopped; Append returns false until Open has succeeded.
 */
#include "JsonLineLog.h"

#include <fcntl.h>
#include <unistd.h>

bool CJsonLineLog::Open(const std::string& path) {
    m_fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    return m_fd.valid();
}

bool CJsonLineLog::Append(const std::string& json) {
    if (!m_fd.valid()) {
        return false;
    }
    const std::string line = json + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd.get(), line.data() + done, line.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
