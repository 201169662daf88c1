#pragma once

#include <string>

#include "olm/UniqueFd.h"

// Watches the application's conf directory with inotify, so the host learns of a
// changed agent_config without waking to look. Any change in the directory counts
// (a replaced symlink or a renamed-in file is a change too); the reader compares
// the file's stamp itself.
class CConfigWatch {
  public:
    // False when inotify is not available; the caller then polls instead.
    bool Open(const std::string& confDir);
    // The descriptor to poll for POLLIN; -1 when not open.
    int fd() const { return m_fd.get(); }
    // Drains the pending events. False when the watch is gone (the directory was
    // removed or the queue overflowed past recovery): the caller then polls.
    bool Drain();

  private:
    olm::CUniqueFd m_fd;
};
