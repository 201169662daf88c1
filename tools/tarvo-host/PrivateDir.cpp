/*
 * Creates a directory or accepts one that exists, then puts both through the same tests of type,
 * owner and write bits; the first that fails gives the error text.
 */
#include "PrivateDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool PreparePrivateDir(const std::string& path, std::string& error) {
    // EEXIST only says that the name is taken, perhaps by a file, so the tests below decide.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symlink at the end of the path, so a link to a directory fails
    // S_ISDIR.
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
    // Only write bits count: 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + " is writable by group or others (mode " + mode + ")";
        return false;
    }
    return true;
}
