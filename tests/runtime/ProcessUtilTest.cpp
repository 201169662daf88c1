/*
 * Finds and stops processes by name, with a private copy of sleep as the target. A fixture test
 * starts the copy as its own child, keeps the pid in m_pid, has the utility stop it by name and
 * then reaps it to learn which signal ended it. The pid must be stored right after the start,
 * because TearDown relies on it to clean up when a check fails midway.
 */
#include "olm/ProcessUtil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "olm/FileUtil.h"
#include "olm/ToolUtil.h"
#include "support/WaitFor.h"

namespace {

using tarvo_test::TempDir;

// A copy of sleep under a name no other process has. The name is longer than the
// 15 characters the kernel keeps in comm, so matching must use the executable.
class UniqueSleeper : public ::testing::Test {
  protected:
    void SetUp() override {
        // The prefix alone fills the 15 characters of comm, so the pid that makes the name unique
        // is visible only in the executable's path.
        m_name = "rtutil-sleeper-" + std::to_string(::getpid());
        m_path = m_dir.file(m_name);
        ASSERT_TRUE(olm::CFileUtil::CopyFile("/bin/sleep", m_path));
    }
    void TearDown() override {
        if (m_pid > 0) { // only ever our own child, by its pid
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Reaps the child; returns the signal that ended it, or 0.
    int ReapSignal() {
        int status = 0;
        pid_t pid = m_pid;
        // Cleared before the wait: once the child is reaped the kernel may reuse its pid, and
        // TearDown must not signal a stranger.
        m_pid = -1;
        if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
            return 0;
        }
        return WTERMSIG(status);
    }

    TempDir m_dir;
    std::string m_name;
    std::string m_path;
    pid_t m_pid = -1;
};

TEST_F(UniqueSleeper, FindsAndStopsItByName) {
    olm::IProcessUtil* util = olm::GetProcessUtil();
    EXPECT_FALSE(util->IsProcessExist(m_name, 0));

    long pid = 0;
    ASSERT_TRUE(olm::CToolUtil::StartProcess(m_path, "", {"60"}, &pid, ""));
    m_pid = static_cast<pid_t>(pid);
    EXPECT_TRUE(util->IsProcessExist(m_name, 0));
    std::vector<int64_t> ids = util->GetProcessIdsByName(m_name, 10, 0);
    EXPECT_EQ(ids, std::vector<int64_t>{pid});

    EXPECT_TRUE(util->KillProcessByName(m_name, 0));
    EXPECT_FALSE(util->IsProcessExist(m_name, 0)) << "an unreaped zombie does not count";
    EXPECT_EQ(ReapSignal(), SIGTERM);
}

TEST_F(UniqueSleeper, EscalatesToSigkillWhenSigtermIsIgnored) {
    // Forked by hand because SIGTERM has to be ignored between fork and exec.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGTERM, SIG_IGN); // kept across exec
        ::execl(m_path.c_str(), m_path.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = child;
    // Until exec has run, the child is still the test program under its old name, and a kill by
    // name would find nothing to stop.
    ASSERT_TRUE(
        tarvo_test::WaitFor([&] { return olm::GetProcessUtil()->IsProcessExist(m_name, 0); }));

    EXPECT_TRUE(olm::GetProcessUtil()->KillProcessByName(m_name, 0));
    EXPECT_EQ(ReapSignal(), SIGKILL);
}

TEST(ProcessUtil, UnknownOrEmptyNames) {
    olm::IProcessUtil* util = olm::GetProcessUtil();
    const std::string unknown = "no-such-process-" + std::to_string(::getpid());
    EXPECT_FALSE(util->IsProcessExist(unknown, 0));
    EXPECT_TRUE(util->GetProcessIdsByName(unknown, 10, 0).empty());
    // Success means that no process of that name remains, so an unknown name counts as done while
    // an empty one is refused.
    EXPECT_TRUE(util->KillProcessByName(unknown, 0)) << "none left";
    EXPECT_FALSE(util->IsProcessExist("", 0));
    EXPECT_FALSE(util->KillProcessByName("", 0));
}

} // namespace
