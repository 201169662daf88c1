#include "olm/FileLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/WaitFor.h"

namespace {

using olm::CFileLock;

// Another process holding a write lock on a file, until the fixture kills it.
class FileLockTest : public ::testing::Test {
  protected:
    void TearDown() override { StopHolder(); }

    // The child only calls async-signal-safe functions: this process has threads.
    pid_t StartHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return -1;
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        m_holder = ::fork();
        if (m_holder == 0) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (::fcntl(fd, F_SETLK, &lock) == 0 && ::write(ready[1], "x", 1) == 1) {
                ::pause();
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool locked = m_holder > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::close(fd);
        return locked ? m_holder : -1;
    }

    void StopHolder() {
        if (m_holder > 0) {
            ::kill(m_holder, SIGKILL);
            ::waitpid(m_holder, nullptr, 0);
            m_holder = -1;
        }
    }

    tarvo_test::TempDir m_dir;
    pid_t m_holder = -1;
};

// The refusal names the holder even when the file does not hold its pid, and the
// lock is free again once the holder is gone.
TEST_F(FileLockTest, AHeldFileNamesItsHolderAndIsTakenOnceTheHolderIsGone) {
    const std::string path = m_dir.file("held.lock");
    const pid_t holder = StartHolder(path);
    ASSERT_GT(holder, 0);

    CFileLock lock;
    pid_t named = 0;
    std::string error;
    EXPECT_EQ(lock.Acquire(path, named, error), CFileLock::kHeldByOther);
    EXPECT_EQ(named, holder);

    StopHolder();
    ASSERT_EQ(lock.Acquire(path, named, error), CFileLock::kTaken) << error;
    EXPECT_EQ(named, 0);
    ASSERT_TRUE(lock.WriteOwnPid(error)) << error;
    EXPECT_EQ(tarvo_test::ReadFile(path), std::to_string(::getpid()) + "\n");
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsAFailureWithItsPath) {
    CFileLock lock;
    pid_t holder = 0;
    std::string error;
    const std::string path = m_dir.file("missing/held.lock");
    EXPECT_EQ(lock.Acquire(path, holder, error), CFileLock::kFailed);
    EXPECT_NE(error.find("cannot open " + path), std::string::npos) << error;
}

} // namespace
