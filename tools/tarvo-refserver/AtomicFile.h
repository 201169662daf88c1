#pragma once

#include <sys/types.h>

#include <string>

// Writes the whole file through a temporary in the same directory and renames it
// into place, so a reader never sees half of it.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode);
