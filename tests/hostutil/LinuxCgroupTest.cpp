/*
 * Exercises the search for the cpu controller's cgroup.procs path in a mount table. Most cases
 * hand lines straight to ParseMountLines; others write a mounts file into a temp dir and read it
 * through GetCgroupPathFrom, and the last asks GetCgroupPath about the running host. Log checks go
 * through the local LogCapture, which keeps only "LinuxCgroup:" records and must exist before the
 * call whose record is examined.
 */
#include "hostutil/LinuxCgroup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olm/LogMessage.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kCpuCpuacct =
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0";
const std::string kCpuset = "cgroup /sys/fs/cgroup/cpuset cgroup rw,nosuid,cpuset 0 0";
const std::string kCgroup2 = "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec 0 0";
const std::string kProc = "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0";

// Records what LinuxCgroup logs while it lives.
class LogCapture {
  public:
    // The level belongs to the process-wide logger, so it is raised to let level 4 records through
    // and put back by the destructor; otherwise later tests would run with it.
    LogCapture() : m_oldLevel(olm::CLogMessage::GetInstance().GetLevel()) {
        olm::CLogMessage::GetInstance().SetLevel(4);
    }
    ~LogCapture() { olm::CLogMessage::GetInstance().SetLevel(m_oldLevel); }
    // The one record logged, or "" when there was none or several.
    std::string Only() {
        const Lines lines = Records();
        return lines.size() == 1 ? lines[0] : "";
    }
    std::size_t Count() { return Records().size(); }

  private:
    Lines Records() { return m_capture.Lines("LinuxCgroup:"); }

    int m_oldLevel;
    tarvo_test::LogCapture m_capture;
};

TEST(LinuxCgroup, MountTableTable) {
    struct Case {
        const char* what;
        Lines lines;
        bool ok;
        std::string path;
    };
    // Only an option that is exactly "cpu" counts: "cpuset" contains the same letters and must
    // fail. In the "last match wins" case /first matches, the cpuset line changes nothing and
    // /second then replaces it, so the result is /second plus the suffix.
    const std::vector<Case> cases = {
        {"cpu with cpuacct", {kProc, kCpuCpuacct}, true, "/sys/fs/cgroup/cpu,cpuacct/cgroup.procs"},
        {"cpuset only", {kProc, kCpuset}, false, ""},
        {"cgroup2 only", {kProc, kCgroup2}, false, ""},
        {"cpu option on a non-cgroup type", {"x /m tmpfs rw,cpu 0 0"}, false, ""},
        {"last match wins",
         {"cgroup /first cgroup rw,cpu 0 0", kCpuset, "cgroup /second cgroup cpu 0 0"},
         true,
         "/second/cgroup.procs"},
        {"surrounding blanks and doubled separators",
         {"  cgroup  /c cgroup rw,cpu 0 0 \t"},
         true,
         "/c/cgroup.procs"},
        {"empty table", {}, false, ""},
    };
    for (const Case& c : cases) {
        // Starts out filled so that the failing cases prove the output is cleared, not merely left
        // alone.
        std::string path = "left over from the caller";
        EXPECT_EQ(CLinuxCgroup::ParseMountLines(c.lines, path), c.ok) << c.what;
        EXPECT_EQ(path, c.path) << c.what;
    }
}

TEST(LinuxCgroup, MalformedLineEndsTheScanAndIsLogged) {
    LogCapture log;
    std::string path;
    // The first line matches and sets "/early"; the second has three fields and stops the scan, so
    // the valid third line never gets to replace the path. The blanks around the broken line are
    // missing from the logged text.
    const Lines lines = {"cgroup /early cgroup rw,cpu 0 0", "  broken line here  ", kCpuCpuacct};
    EXPECT_FALSE(CLinuxCgroup::ParseMountLines(lines, path));
    EXPECT_EQ(path, "/early") << "the earlier match stays, without the suffix";
    EXPECT_NE(log.Only().find("can not analysis mount info :[broken line here]"), std::string::npos)
        << log.Only();
    // Searching backwards from position 0 tests the prefix only: the record must begin with its
    // level.
    EXPECT_EQ(log.Only().rfind("4 ", 0), 0u) << "level 4";

    EXPECT_FALSE(CLinuxCgroup::ParseMountLines({kProc, ""}, path)) << "an empty line has no fields";
    EXPECT_FALSE(CLinuxCgroup::ParseMountLines({"a b c d e f g"}, path)) << "seven fields";
}

TEST(LinuxCgroup, ReadsTheMountTableFile) {
    tarvo_test::TempDir dir;
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("mounts"), kProc + "\n" + kCpuCpuacct + "\n"));
    std::string path;
    EXPECT_TRUE(CLinuxCgroup::GetCgroupPathFrom(dir.file("mounts"), path))
        << "the final newline is no empty line";
    EXPECT_EQ(path, "/sys/fs/cgroup/cpu,cpuacct/cgroup.procs");

    LogCapture log;
    EXPECT_FALSE(CLinuxCgroup::GetCgroupPathFrom(dir.file("missing"), path));
    EXPECT_NE(log.Only().find("get mounts failed"), std::string::npos) << log.Only();
}

TEST(LinuxCgroup, AMountTableLargerThan64KiBIsRead) {
    // Container hosts list thousands of mounts: about 100 KiB here.
    std::string table;
    // Each line has 84 characters plus the digits of its number, about 104,000 bytes in total. The
    // matching line is appended last, so a read cut off at 64 KiB would miss it and fail.
    for (int i = 0; i < 1200; ++i) {
        table += "overlay /var/lib/containers/" + std::to_string(i) +
                 "/merged overlay rw,relatime,lowerdir=/l,upperdir=/u 0 0\n";
    }
    table += kCpuCpuacct + "\n";
    ASSERT_GT(table.size(), 65536u);
    tarvo_test::TempDir dir;
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("mounts"), table));
    std::string path;
    EXPECT_TRUE(CLinuxCgroup::GetCgroupPathFrom(dir.file("mounts"), path));
    EXPECT_EQ(path, "/sys/fs/cgroup/cpu,cpuacct/cgroup.procs");
}

TEST(LinuxCgroup, RealMountTableIsParsedWithoutComplaint) {
    LogCapture log;
    std::string path;
    bool ok = CLinuxCgroup::GetCgroupPath(path);
    EXPECT_EQ(log.Count(), 0u) << log.Only();
    // Whether a cpu hierarchy is mounted depends on the host, so a negative answer is accepted;
    // only a found path must carry the suffix.
    if (ok) {
        EXPECT_NE(path.find("/cgroup.procs"), std::string::npos);
    }
}

} // namespace
