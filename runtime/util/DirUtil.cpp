/*
 * Creates and checks directories through the POSIX calls, treating one that already exists as
 * success. MakeDirPath builds a whole path, while PreparePrivateDir makes just the last component
 * and then checks who controls it.
 */
#include "olm/DirUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    // EEXIST also comes back when a plain file has the name, so the result is checked.
    return IsDir(path);
}

bool CDirUtil::PreparePrivateDir(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is refused below even when it leads to a
    // directory.
    if (::lstat(path.c_str(), &st) != 0) {
        error = "cannot inspect " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                std::to_string(::geteuid());
        return false;
    }
    // Only write access counts: 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + " is writable by group or others (mode " + mode + ")";
        return false;
    }
    return true;
}

} // namespace olm
