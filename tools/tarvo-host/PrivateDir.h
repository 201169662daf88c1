#pragma once

#include <string>

// Makes `path` a directory of the host's own (created 0700 when missing) and
// checks one that exists: it must be a real directory, not a symlink, owned by
// the host's effective uid and writable by nobody else. False with a one-line
// reason otherwise.
bool PreparePrivateDir(const std::string& path, std::string& error);
