#include "hostutil/Update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/Config.h"
#include "hostutil/StopFlag.h"
#include "olm/ToolUtil.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
const char* const kName = "fake_updater";

// A process that has ended but was not yet waited for keeps its /proc entry, so this is true only
// once it has been reaped.
bool ProcessGone(pid_t pid) {
    struct stat info {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0;
}

// An installation (app dir <root>/client/app, update dir <root>/tarvo_update)
// whose updater is the test's stand-in; the poll pause is a short one, counted.
class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        olm::CToolUtil::SetApplicationDirPath(m_root.path() + "/client/app");
        std::filesystem::create_directories(m_root.path() + "/client/app");
        std::filesystem::create_directories(UpdateDir());
        auto* config = new CConfig();
        config->SetValue("update_name", kName);
        CSingleton<CConfig>::SetInstanceForTest(config);
        Install(UpdateDir());
        // A started updater joins a cgroup of the test's, never the machine's.
        const std::string cgroup = m_root.path() + "/cgroup.procs";
        tarvo_test::WriteFile(cgroup, "");
        CUpdate::SetCgroupPathForTest(&cgroup);
        CUpdate::SetPollPauseForTest([this] {
            ++m_pauses;
            std::this_thread::sleep_for(20ms);
            return true;
        });
    }
    void TearDown() override {
        CStopFlag::Clear();
        CUpdate::KillUpdate();
        CUpdate::SetPollPauseForTest(nullptr);
        CUpdate::SetCgroupPathForTest(nullptr);
        CSingleton<CConfig>::SetInstanceForTest(nullptr);
        olm::CToolUtil::SetApplicationDirPath("");
    }
    std::string UpdateDir() const { return m_root.path() + "/tarvo_update"; }
    static void Install(const std::string& dir) {
        std::filesystem::create_directories(dir);
        const std::string exe = dir + "/" + kName;
        std::filesystem::copy_file(tarvo_e2e::Bin("tarvo_fake_updater"), exe,
                                   std::filesystem::copy_options::skip_existing);
        ::chmod(exe.c_str(), 0755);
    }
    // Starts a copy of the stand-in in `dir` as a child of the test; its pid.
    bool StartIn(const std::string& dir, tarvo_e2e::CChildProcess& child) {
        Install(dir);
        // exec keeps the process's executable the stand-in of `dir`.
        const bool started = child.Start({"/bin/sh", "-c", "cd '" + dir + "' && exec ./" + kName},
                                         dir + "/out", dir + "/err");
        return started && tarvo_test::WaitFor(
                              [&] { return tarvo_test::ReadFile(dir + "/pid.txt") != ""; }, 10s);
    }
    // The running `old` updater is seen, stopped and replaced by one seen too.
    void ExpectRestarted(tarvo_e2e::CChildProcess& old) {
        EXPECT_TRUE(CUpdate::IsUpdateRunning()) << "the running updater is seen";
        tarvo_test::LogCapture log;
        ASSERT_TRUE(CUpdate::RunUpdate()) << log.All();
        EXPECT_FALSE(old.Running()) << "the old updater was stopped";
        EXPECT_NE(MarkerPid(), old.Pid());
        EXPECT_TRUE(CUpdate::IsUpdateRunning()) << "the fresh updater is seen";
    }
    pid_t MarkerPid() const {
        return static_cast<pid_t>(
            std::atol(tarvo_test::ReadFile(UpdateDir() + "/pid.txt").c_str()));
    }

    tarvo_test::TempDir m_root;
    std::atomic<int> m_pauses{0};
};

TEST_F(UpdateTest, RestartsTheUpdaterOfTheUpdateDirectoryAndLeavesSameNamedOthersAlone) {
    tarvo_e2e::CChildProcess elsewhere, old;
    ASSERT_TRUE(StartIn(m_root.path() + "/elsewhere", elsewhere));
    EXPECT_FALSE(CUpdate::IsUpdateRunning()) << "a same-named program elsewhere is no updater";
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    EXPECT_TRUE(CUpdate::IsUpdateRunning());

    tarvo_test::LogCapture log;
    ASSERT_TRUE(CUpdate::RunUpdate());
    EXPECT_FALSE(old.Running()) << "the old updater was stopped";
    EXPECT_TRUE(elsewhere.Running()) << "the same-named program elsewhere was not signalled";
    EXPECT_TRUE(log.Has(4, "RunUpdate Success Version : 9.9.9-fake")) << log.All();
    EXPECT_GE(m_pauses.load(), 1);
    const pid_t fresh = MarkerPid();
    ASSERT_GT(fresh, 0);
    ASSERT_NE(fresh, old.Pid());
    EXPECT_EQ(tarvo_test::ReadFile(m_root.path() + "/cgroup.procs"), std::to_string(fresh) + "\n")
        << "the fresh updater joined the test's cgroup file";
    EXPECT_TRUE(CUpdate::IsUpdateRunning());

    // The updater this process started is stopped and reaped: no zombie stays.
    ASSERT_TRUE(CUpdate::KillUpdate());
    EXPECT_TRUE(tarvo_test::WaitFor(
        [&] {
            CUpdate::IsUpdateRunning(); // reaps what has ended
            return ProcessGone(fresh);
        },
        5s));
    EXPECT_TRUE(elsewhere.Running());
}

TEST_F(UpdateTest, AnUpdaterReplacedOnDiskSinceItStartedIsStillTheUpdater) {
    tarvo_e2e::CChildProcess old;
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    const std::string exe = UpdateDir() + "/" + kName;
    std::filesystem::copy_file(exe, exe + ".new");
    std::filesystem::rename(exe + ".new", exe); // the running one reads "... (deleted)"
    ExpectRestarted(old);
}

TEST_F(UpdateTest, AnUpdateDirectoryBehindALinkSeesItsUpdater) {
    const std::string real = m_root.path() + "/real_update";
    std::filesystem::rename(UpdateDir(), real);
    std::filesystem::create_directory_symlink(real, UpdateDir());
    tarvo_e2e::CChildProcess old;
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    ExpectRestarted(old);
}

TEST_F(UpdateTest, AnUpdaterThatLinksToAVersionedFileIsStartedAndSeen) {
    const std::string exe = UpdateDir() + "/" + kName;
    std::filesystem::rename(exe, exe + "-1.2");
    std::filesystem::create_symlink(std::string(kName) + "-1.2", exe);
    tarvo_e2e::CChildProcess old;
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    ExpectRestarted(old);
    ASSERT_TRUE(CUpdate::KillUpdate());
    EXPECT_FALSE(CUpdate::IsUpdateRunning());
}

// A link that leads out of the update directory is neither made executable nor
// started: the updater runs as the host's user.
TEST_F(UpdateTest, AnUpdaterThatLinksOutOfTheUpdateDirectoryIsRefused) {
    const std::string exe = UpdateDir() + "/" + kName;
    const std::string outside = m_root.path() + "/elsewhere";
    std::filesystem::rename(exe, outside);
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    std::filesystem::create_symlink(outside, exe);
    EXPECT_FALSE(CUpdate::RunUpdate());
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the file outside was not touched";
    EXPECT_EQ(MarkerPid(), 0) << "nothing was started";
}

TEST_F(UpdateTest, TheBackgroundRestartNeverHoldsTheCaller) {
    tarvo_e2e::CChildProcess old;
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    std::atomic<bool> release{false};
    // This pause blocks until the test sets release, which holds the restart in its first poll. It
    // refers to a local variable, so the restart must be joined before the test returns.
    CUpdate::SetPollPauseForTest([&] {
        ++m_pauses;
        return tarvo_test::WaitFor([&] { return release.load(); }, 10s);
    });
    CUpdate::RestartInBackground(); // returns while the restart waits in its poll
    // The first pause comes after the old updater was stopped, so once it is counted the next
    // check needs no wait of its own.
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return m_pauses.load() == 1; }, 10s));
    EXPECT_FALSE(old.Running());
    release = true;
    CUpdate::JoinBackgroundRestart();
    EXPECT_TRUE(CUpdate::IsUpdateRunning()) << "the new updater runs";
    EXPECT_NE(MarkerPid(), old.Pid());
}

TEST_F(UpdateTest, TheStopFlagEndsABackgroundRestartInItsWait) {
    tarvo_e2e::CChildProcess old;
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    ASSERT_TRUE(tarvo_test::WriteFile(UpdateDir() + "/fake_mode", "pid-only")); // never done
    CUpdate::SetPollPauseForTest(nullptr); // the real 2 s pauses, 15 of them
    CUpdate::RestartInBackground();
    // Once the old updater is gone the restart has passed its stopping step, so the flag raised
    // next meets it while it starts or awaits the new one.
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return !old.Running(); }, 10s));
    const auto begin = std::chrono::steady_clock::now();
    CStopFlag::Raise();
    CUpdate::JoinBackgroundRestart();
    // The full wait would be 15 times 2 s, or 30 s, and a flag looked at only between pauses could
    // take up to 2 s to be noticed. Less than 1 s means that the pause itself is cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST_F(UpdateTest, TwoUpdatersAreBothStopped) {
    tarvo_e2e::CChildProcess first, second;
    ASSERT_TRUE(StartIn(UpdateDir(), first));
    // Without this the second StartIn would take the first process's marker for its own and return
    // too early.
    std::filesystem::remove(UpdateDir() + "/pid.txt");
    ASSERT_TRUE(StartIn(UpdateDir(), second));
    tarvo_test::LogCapture log;
    // With two matches the query does more than answer: it logs the count, stops both processes
    // and reports that no updater is running.
    EXPECT_FALSE(CUpdate::IsUpdateRunning());
    EXPECT_TRUE(log.Has(2, "UpdateProcess Count > 1"));
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return !first.Running() && !second.Running(); }, 5s));
}

// A start counts only when the updater runs and has written both markers.
TEST_F(UpdateTest, AnUpdaterMissingAMarkerOrGoneFailsAfterEveryPoll) {
    for (const char* mode : {"pid-only", "version-only", "exit"}) {
        m_pauses = 0;
        ASSERT_TRUE(tarvo_test::WriteFile(UpdateDir() + "/fake_mode", mode));
        ASSERT_TRUE(tarvo_test::WriteFile(UpdateDir() + "/cur_version.txt", "stale"));
        ASSERT_TRUE(tarvo_test::WriteFile(UpdateDir() + "/pid.txt", "1\n"));
        EXPECT_FALSE(CUpdate::RunUpdate()) << mode;
        EXPECT_EQ(m_pauses.load(), 15) << mode;
        const bool versionWritten = std::string(mode) != "pid-only";
        EXPECT_EQ(std::filesystem::exists(UpdateDir() + "/cur_version.txt"), versionWritten)
            << mode << ": a stale marker from an earlier updater never counts";
        EXPECT_EQ(std::filesystem::exists(UpdateDir() + "/pid.txt"),
                  std::string(mode) != "version-only")
            << mode;
        ASSERT_TRUE(CUpdate::KillUpdate()) << mode;
    }
}

TEST_F(UpdateTest, AnUpdaterIgnoringSigtermIsKilled) {
    ASSERT_TRUE(tarvo_test::WriteFile(UpdateDir() + "/fake_mode", "ignore-term"));
    tarvo_e2e::CChildProcess old;
    ASSERT_TRUE(StartIn(UpdateDir(), old));
    ASSERT_TRUE(CUpdate::IsUpdateRunning());
    EXPECT_TRUE(CUpdate::KillUpdate());
    // Killed: its exit may still be under way when the stop returns.
    EXPECT_TRUE(tarvo_test::WaitFor([&] { return !old.Running(); }, 5s));
    EXPECT_FALSE(CUpdate::IsUpdateRunning());
}

TEST_F(UpdateTest, AnUpdaterWithoutTheExecuteBitIsMadeExecutableAndStarted) {
    const std::string exe = UpdateDir() + "/" + kName;
    ASSERT_EQ(::chmod(exe.c_str(), 0644), 0);
    tarvo_test::LogCapture log;
    EXPECT_TRUE(CUpdate::RunUpdate()) << log.All();
    struct stat info {};
    ASSERT_EQ(::stat(exe.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The name is one file of the update directory, never a path below or beside it.
TEST_F(UpdateTest, AnUpdateNameHoldingASlashIsRefused) {
    Install(UpdateDir() + "/sub");
    for (const char* name : {"sub/fake_updater", "./fake_updater", "..", "."}) {
        CSingleton<CConfig>::GetInstance()->SetValue("update_name", name);
        EXPECT_FALSE(CUpdate::RunUpdate()) << name;
        EXPECT_EQ(m_pauses.load(), 0) << name << ": nothing was started to wait for";
        const pid_t started = MarkerPid();
        EXPECT_EQ(started, 0) << name;
        if (started > 0) { // stop what a wrong start left behind
            ::kill(started, SIGKILL);
            std::filesystem::remove(UpdateDir() + "/pid.txt");
        }
    }
}

TEST_F(UpdateTest, MissingExecutableOrStopFlagEndsTheRestart) {
    // With the short test pause an unwanted wait could stay below the 1 s limit checked below.
    CUpdate::SetPollPauseForTest(nullptr); // the real 2 s pause
    CStopFlag::Raise();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(CUpdate::RunUpdate());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << "nothing starts once stopping";
    EXPECT_FALSE(std::filesystem::exists(UpdateDir() + "/pid.txt"));
    // Needed for the second half, which would otherwise fail because of the flag and never reach
    // the check for the executable.
    CStopFlag::Clear();

    std::filesystem::remove(UpdateDir() + "/" + kName);
    tarvo_test::LogCapture log;
    EXPECT_FALSE(CUpdate::RunUpdate());
    EXPECT_TRUE(log.Has(2, "IsFile Fail : " + UpdateDir() + "/" + kName)) << log.All();
}

} // namespace
