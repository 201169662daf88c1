/*
 * Tests for directories and creates a directory path with its parents, succeeding when the path
 * already exists as a directory.
 */
#include "olm/DirUtil.h"

#include <sys/stat.h>

#include <cerrno>

namespace olm {

bool CDirUtil::IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CDirUtil::MakeDirPath(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Create each prefix that ends before a '/', then the whole path.
    for (std::string::size_type pos = path.find('/', 1); pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // EEXIST is also what mkdir reports for a regular file, so the final type is checked here.
    return IsDir(path);
}

} // namespace olm
