/*
 * Gives a file descriptor a single, move-only owner, with a negative value meaning empty.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace olm {

// Owns one file descriptor and closes it on destruction or Reset.
class CUniqueFd {
  public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_fd(fd) {}
    ~CUniqueFd() { Reset(); }

    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }

    // Must not be given the descriptor already held, which would be closed and then stored.
    void Reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

    // The caller takes over closing the descriptor.
    int Release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd = -1;
};

} // namespace olm
