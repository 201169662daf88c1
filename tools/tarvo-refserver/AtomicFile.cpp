/*
 * Replaces a file in one step by writing a temporary beside it, flushing that and renaming it over
 * the target; on failure the target is left as it was.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "olm/UniqueFd.h"

// Whole file through a temporary in the same directory, then renamed into place.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    const std::string temp = path + ".tmp";
    olm::CUniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) {
        return false;
    }
    // The mode given to open is cut by the umask and ignored for a temporary that already exists,
    // so it is set again here.
    if (::fchmod(fd.get(), mode) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0) {
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The content is flushed before the rename, so the final name does not point at data that has
    // not reached the disk.
    if (::fsync(fd.get()) != 0 || !fd.closeChecked() || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
