/*
 * Checks the path and byte-order helpers by comparing values, and StartProcess by running real
 * programs. Those tests wait for the child and judge it by its exit code, its /proc entry or the
 * files it leaves in a temporary directory. Children that did start are reaped by the test that
 * started them; those that failed to start must already have been reaped by StartProcess.
 */
#include "olm/ToolUtil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olm/FileUtil.h"
#include "support/WaitFor.h"

namespace {

using olm::CToolUtil;
using tarvo_test::ReadFile;
using tarvo_test::TempDir;

// Waits for a child StartProcess made; -1 when it did not exit normally.
int ExitCodeOf(long pid) {
    int status = 0;
    // The status is looked at only after waitpid has returned this pid. A child ended by a signal
    // gives -1 too, so it cannot pass for exit code 0.
    if (::waitpid(static_cast<pid_t>(pid), &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string CurrentDir() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

TEST(ToolUtil, ByteOrderOfFrameLengths) {
    uint32_t wire = CToolUtil::ToBigEndisn(0x01020304u);
    // Looks at the bytes as they lie in memory, most significant first, which holds whatever the
    // byte order of the host.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&wire);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[3], 0x04);
    EXPECT_EQ(CToolUtil::FromBigEndian(wire), 0x01020304u);
}

TEST(ToolUtil, AbsolutePathTable) {
    const std::string cwd = CurrentDir();
    // For a directory directly below the root, such as /work, this is empty; the ".." row of the
    // table then expects "/".
    const std::string parent = cwd.substr(0, cwd.rfind('/'));
    struct Case {
        std::string in;
        std::string out;
    };
    // Two ".." take away "bin" and "agent" in the first row. A ".." at the root stays at the root,
    // while names that merely begin with dots are ordinary names.
    const std::vector<Case> cases = {
        {"/opt/agent/bin/../../globalcfg", "/opt/globalcfg"},
        {"/a/./b//c/", "/a/b/c"},
        {"/a/b/../../..", "/"},
        {"/../x", "/x"},
        {"/", "/"},
        {"/a/..b/.c", "/a/..b/.c"},
        {"conf/x", cwd + "/conf/x"},
        {"./x/../y", cwd + "/y"},
        {"..", parent.empty() ? "/" : parent},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CToolUtil::GetAbsolutePath(c.in), c.out) << "[" << c.in << "]";
    }
}

TEST(ToolUtil, ApplicationDirIsTheExecutablesDirectoryUnlessSet) {
    const std::string exe = CToolUtil::GetApplicationFilePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), exe.substr(0, exe.rfind('/')));

    CToolUtil::SetApplicationDirPath("/srv/agent/./bin/");
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), "/srv/agent/bin");
    // The directory set above would stay in force for later tests, so it is reset, and the lookup
    // must return to the executable's own directory.
    CToolUtil::SetApplicationDirPath("");
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), exe.substr(0, exe.rfind('/')));
}

TEST(ToolUtilStartProcess, RunsAProgramAndReturnsItsPid) {
    long pid = 0;
    ASSERT_TRUE(CToolUtil::StartProcess("/bin/true", "", {}, &pid, ""));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(ExitCodeOf(pid), 0);

    ASSERT_TRUE(CToolUtil::StartProcess("/bin/false", "", {}, &pid, ""));
    EXPECT_EQ(ExitCodeOf(pid), 1) << "a program's own exit status is not a start failure";
}

TEST(ToolUtilStartProcess, PassesArgumentsVerbatimWithoutAShellInTheWorkDir) {
    TempDir dir;
    // A shell would split this and create pwned, pwned2, pwned3 or y. Passed as one argument it is
    // a single valid file name, as it holds no slash.
    const std::string tricky = "a;touch pwned $(touch pwned2) `touch pwned3` | x > y";
    long pid = 0;
    ASSERT_TRUE(CToolUtil::StartProcess("/usr/bin/touch", dir.path(), {tricky}, &pid, ""));
    ASSERT_EQ(ExitCodeOf(pid), 0);
    EXPECT_TRUE(olm::CFileUtil::IsFile(dir.file(tricky)));
    EXPECT_FALSE(olm::CFileUtil::IsExists(dir.file("pwned")));
    EXPECT_FALSE(olm::CFileUtil::IsExists(dir.file("pwned2")));
    EXPECT_FALSE(olm::CFileUtil::IsExists(dir.file("pwned3")));
    EXPECT_FALSE(olm::CFileUtil::IsExists(dir.file("y")));
}

TEST(ToolUtilStartProcess, ArgvZeroIsThePathAndIsNotDuplicated) {
    // Both lists must lead to the same command line: a first argument equal to the program path is
    // taken as argv[0] and not added again. The 30 seconds keep the process alive while /proc is
    // read.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"30"}, std::vector<std::string>{"/bin/sleep", "30"}}) {
        long pid = 0;
        ASSERT_TRUE(CToolUtil::StartProcess("/bin/sleep", "", args, &pid, ""));
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        // The length is given because the text holds null bytes: 11 for the path and its null, 3
        // for "30" and its null. The literal is split since "\030" would be read as one octal
        // escape.
        const std::string expected("/bin/sleep\0"
                                   "30\0",
                                   14);
        // The child execs right after the exec report; its cmdline follows at once.
        EXPECT_TRUE(tarvo_test::WaitFor([&] { return ReadFile(cmdline) == expected; }))
            << ReadFile(cmdline);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
}

TEST(ToolUtilStartProcess, FailsWhenTheProgramOrWorkDirIsMissing) {
    // A value no process can have, so the check below shows that failed starts leave the caller's
    // pid alone.
    long pid = -5;
    EXPECT_FALSE(CToolUtil::StartProcess("/nonexistent/prog", "", {}, &pid, ""));
    EXPECT_FALSE(CToolUtil::StartProcess("/bin/true", "/nonexistent/dir", {}, &pid, ""));
    EXPECT_FALSE(CToolUtil::StartProcess("/etc/hostname", "", {}, &pid, "")) << "not executable";
    EXPECT_FALSE(CToolUtil::StartProcess("", "", {}, &pid, ""));
    EXPECT_EQ(pid, -5);
    // The failed children were reaped by StartProcess itself.
    EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(ToolUtilStartProcess, ChildWritesItsPidIntoTheCgroupFileAndIgnoresAFailedJoin) {
    TempDir dir;
    const std::string procs = dir.file("cgroup.procs");
    ASSERT_TRUE(tarvo_test::WriteFile(procs, ""));
    long pid = 0;
    ASSERT_TRUE(CToolUtil::StartProcess("/bin/true", "", {}, &pid, procs));
    ASSERT_EQ(ExitCodeOf(pid), 0);
    EXPECT_EQ(ReadFile(procs), std::to_string(pid) + "\n");

    // The parent directories do not exist, so the child cannot open this file; the program must
    // run all the same.
    ASSERT_TRUE(CToolUtil::StartProcess("/bin/true", "", {}, &pid, dir.file("no/such/procs")));
    EXPECT_EQ(ExitCodeOf(pid), 0);
}

TEST(ToolUtilStartProcess, InheritedDescriptorsAreClosed) {
    TempDir dir;
    int leaky = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 are the standard streams, which a child may rightly have open, so they
    // would prove nothing.
    ASSERT_GT(leaky, 2);
    // $$ is the shell's own pid, so the script looks at its own descriptor table and reports
    // through the file it creates.
    const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                               " ]; then touch leaked; else touch clean; fi";
    long pid = 0;
    // The result is asserted only after the descriptor is closed, because a failing ASSERT leaves
    // the test at once.
    bool started = CToolUtil::StartProcess("/bin/sh", dir.path(), {"-c", script}, &pid, "");
    ::close(leaky);
    ASSERT_TRUE(started);
    ASSERT_EQ(ExitCodeOf(pid), 0);
    EXPECT_TRUE(olm::CFileUtil::IsExists(dir.file("clean")));
    EXPECT_FALSE(olm::CFileUtil::IsExists(dir.file("leaked")));
}

} // namespace
