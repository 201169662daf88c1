#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "olm/UniqueFd.h"

namespace olm {

// An eventfd one thread signals and others poll for POLLIN: a stop or wake
// event. Once signalled it stays readable until drained (or replaced).
class CEventFd {
  public:
    // Not open: valid() is false and Signal() does nothing.
    CEventFd() = default;

    // A fresh, unsignalled event; not valid() when the system refused one.
    static CEventFd Open() { return CEventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

    int get() const { return m_fd.get(); }
    bool valid() const { return m_fd.valid(); }

    void Signal() const {
        if (m_fd.valid()) {
            const uint64_t one = 1;
            const ssize_t written = ::write(m_fd.get(), &one, sizeof(one));
            (void)written; // a full counter is readable already
        }
    }

    // Back to unsignalled: the next poll waits for a new Signal().
    void Drain() const {
        uint64_t count = 0;
        if (m_fd.valid()) {
            const ssize_t got = ::read(m_fd.get(), &count, sizeof(count));
            (void)got; // not signalled: nothing to take
        }
    }

  private:
    explicit CEventFd(int fd) : m_fd(fd) {}

    CUniqueFd m_fd;
};

} // namespace olm
