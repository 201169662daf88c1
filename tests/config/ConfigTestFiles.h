/*
 * Small helpers that let a test check a saved file: whether it exists, its permission bits and
 * what else its directory holds.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/WaitFor.h"

namespace config_test {

inline bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A failed stat gives 0, so a missing file and one with mode 0000 look alike.
inline mode_t FileMode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The directory's entries apart from `keep` (leftover temporary files).
inline int CountOtherEntries(const std::string& dir, const std::string& keep) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() != keep) {
            ++count;
        }
    }
    return count;
}

} // namespace config_test
