/*
 * Turns inotify events on one directory into a plain "something changed" signal. After Open, the
 * caller polls fd() and calls Drain, which discards event details and closes the descriptor once
 * the watch is lost.
 */
#include "ConfigWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kChangeEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                   IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

bool CConfigWatch::Open(const std::string& confDir) {
    // Non-blocking mode is what lets Drain read until the queue is empty without hanging.
    olm::CUniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid() || ::inotify_add_watch(fd.get(), confDir.c_str(), kChangeEvents) < 0) {
        return false;
    }
    m_fd = std::move(fd);
    return true;
}

bool CConfigWatch::Drain() {
    alignas(inotify_event) char buffer[4096];
    bool alive = m_fd.valid();
    while (alive) {
        const ssize_t n = ::read(m_fd.get(), buffer, sizeof(buffer));
        if (n <= 0) {
            // EAGAIN means the queue is empty; after EINTR, unread events stay queued for the next
            // call.
            alive = n < 0 && (errno == EAGAIN || errno == EINTR);
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof(event));
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                alive = false;
            }
            // A name of event.len bytes follows each header: 16 + 16 moves on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    if (!alive) {
        m_fd.reset();
    }
    return alive;
}
