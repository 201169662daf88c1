/*
 * Exercises reading, writing, copying and directory creation on real files, for the most part
 * inside temporary directories. Results are checked on the disk itself through small helpers that
 * give content, mode bits and directory entries; the entry lists also reveal leftover temp files.
 * Cases that need another user or a resource limit run in a forked child, so the test process
 * keeps its own. The fixture for special files runs a helper thread, which has to be stopped and
 * joined before its finding is read.
 */
#include "olm/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"
#include "olm/DirUtil.h"
#include "olm/FileCom.h"
#include "support/WaitFor.h"

namespace {

using olm::CFileUtil;
using tarvo_test::ReadFile;
using tarvo_test::TempDir;
using tarvo_test::WriteFile;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat()
// gives 0, which matches none of the modes expected in these tests.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// readdir() promises no order, so a caller expecting several names sorts them first. A directory
// that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> EntriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    return names;
}

// Runs `body` in a forked child and returns its result (-1 when the child died).
int RunInChild(const std::function<bool()>& body) {
    // The child works on a copy of this process: a user id or limit it changes, or a variable the
    // body writes, does not reach the parent. Just the exit status comes back.
    pid_t child = ::fork();
    // _exit() skips exit handlers and stdio flushing, which belong to the parent, and keeps the
    // child from running on into the rest of the test. Here 1 means true, unlike the usual exit
    // code for success.
    if (child == 0) {
        ::_exit(body() ? 1 : 0);
    }
    int status = 0;
    // A failed fork() or waitpid() gives -1 as well, so it cannot pass for the 0 that the callers
    // expect from a refused write.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(FileUtilAtomicWrite, CreatesAndReplacesWithTheGivenModeLeavingNoTempFile) {
    TempDir dir;
    const std::string target = dir.file("state.json");

    ASSERT_TRUE(CFileUtil::WriteFileAtomic(target, "first"));
    EXPECT_EQ(ReadFile(target), "first");
    EXPECT_EQ(ModeOf(target), 0600u);

    // The length 7 is spelled out because a plain literal would end at the NUL, giving "sec". The
    // mode changes from 0600 to 0640, which shows that replacing applies the requested mode and
    // not the old file's.
    ASSERT_TRUE(CFileUtil::WriteFileAtomic(target, std::string("sec\0ond", 7), 0640));
    EXPECT_EQ(ReadFile(target), std::string("sec\0ond", 7));
    EXPECT_EQ(ModeOf(target), 0640u);

    EXPECT_EQ(EntriesOf(dir.path()), std::vector<std::string>{"state.json"});
}

// A writer killed between its temp file and the rename leaves the temp behind;
// the next write of that file removes it once it is old, never a fresh one that a
// live writer may still be filling.
TEST(FileUtilAtomicWrite, RemovesTempFilesThatAKilledWriterLeft) {
    TempDir dir;
    const std::string target = dir.file("info_cache.json");
    // The temp names here are a dot, the target's name, ".tmp" and six characters. The third
    // belongs to a target called ud, so it must survive although it is as old as the stale one.
    const std::string stale = dir.file(".info_cache.json.tmpAbC123");
    const std::string fresh = dir.file(".info_cache.json.tmpXyZ789");
    const std::string other = dir.file(".ud.tmpAbC123");
    for (const std::string& path : {stale, fresh, other}) {
        ASSERT_TRUE(WriteFile(path, "half"));
    }
    // utimensat() takes the access time first, then the modification time. Both go back 3600
    // seconds, while the fresh file keeps the time at which it was just written.
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), old, 0), 0);

    ASSERT_TRUE(CFileUtil::WriteFileAtomic(target, "new"));
    std::vector<std::string> left = EntriesOf(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".info_cache.json.tmpXyZ789", ".ud.tmpAbC123",
                                              "info_cache.json"}));
}

TEST(FileUtilAtomicWrite, KeepsTheOldFileWhenTheDirectoryIsNotWritable) {
    TempDir dir;
    const std::string sub = dir.file("ro");
    const std::string target = sub + "/ud";
    ASSERT_TRUE(WriteFile(target, "old"));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); // reachable, only `ro` is read-only
    // Without write permission on the directory no temp file can be created beside the target and
    // nothing can be renamed over it, although the target itself may be writable.
    ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);

    // Root ignores directory permissions, so the write runs as nobody there.
    int result = RunInChild([&] {
        // The group has to change first: once setuid() has given up root, setgid() would be
        // refused.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return true; // reported as an unexpected success
        }
        return CFileUtil::WriteFileAtomic(target, "new");
    });
    ::chmod(sub.c_str(), 0755);

    // 0 says that the child ran and the write returned false. 1 would be a write that succeeded or
    // a failed change of user, and -1 a child that died.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(EntriesOf(sub), std::vector<std::string>{"ud"});
}

TEST(FileUtilAtomicWrite, KeepsTheOldFileAndRemovesTheTempWhenTheWriteFails) {
    TempDir dir;
    const std::string target = dir.file("cache");
    ASSERT_TRUE(WriteFile(target, "old"));

    // A file-size limit makes write() fail part way (EFBIG) like a full disk.
    int result = RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, going past the limit makes write() fail instead of killing the
        // child. The limit is 1024 bytes and the text 65536, so some bytes can reach the temp file
        // before the failure.
        struct rlimit limit {
            1024, 1024
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            // Counts as a success, so that the expected 0 is missed if the limit was never in
            // force.
            return true;
        }
        return CFileUtil::WriteFileAtomic(target, std::string(64 * 1024, 'x'));
    });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(EntriesOf(dir.path()), std::vector<std::string>{"cache"});
}

TEST(FileUtilAtomicWrite, RefusesATargetThatIsADirectory) {
    TempDir dir;
    ASSERT_TRUE(olm::CDirUtil::MakeDirPath(dir.file("taken")));
    EXPECT_FALSE(CFileUtil::WriteFileAtomic(dir.file("taken"), "x"));
    EXPECT_TRUE(olm::CDirUtil::IsDir(dir.file("taken")));
    EXPECT_EQ(EntriesOf(dir.path()), std::vector<std::string>{"taken"});
    // A trailing slash leaves no file name to write to.
    EXPECT_FALSE(CFileUtil::WriteFileAtomic(dir.path() + "/", "x"));
}

TEST(FileUtilRead, LinesLoseTheirLineEnds) {
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    };
    // A carriage return goes only when a newline follows it, so the one inside "x\ry" stays. A
    // final newline starts no further line: "a\nb\n" gives two lines and an empty file none. Empty
    // lines ahead of text are kept.
    const std::vector<Case> cases = {
        {"a\nb\n", {"a", "b"}},   {"a\r\nb", {"a", "b"}}, {"", {}},
        {"\n\nc", {"", "", "c"}}, {"x\ry\n", {"x\ry"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(dir.file("f"), c.content));
        // Filled beforehand to show that the reader replaces the list and does not add to it.
        std::vector<std::string> lines = {"stale"};
        EXPECT_TRUE(CFileUtil::ReadFileLineToList(dir.file("f"), lines, 1024)) << c.content;
        EXPECT_EQ(lines, c.lines) << c.content;
    }
}

TEST(FileUtilRead, SizeLimitAndUnreadableFilesFail) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.file("f"), "12345"));
    std::string out;
    // The limit is inclusive: the 5 bytes pass with 5 and fail with 4. The failure must also clear
    // the string, which still holds "12345" from the successful read.
    EXPECT_TRUE(CFileUtil::ReadFullFile(dir.file("f"), out, 5));
    EXPECT_EQ(out, "12345");
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir.file("f"), out, 4));
    EXPECT_EQ(out, "");
    EXPECT_EQ(CFileUtil::ReadFullFile(dir.file("f"), 4), "");

    std::vector<std::string> lines;
    EXPECT_FALSE(CFileUtil::ReadFileLineToList(dir.file("missing"), lines, 1024));
    // A directory can be opened read-only without an error, so a successful open() alone does not
    // prove that there is a file to read.
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir.path(), out, 1024));
}

// What may stand where a file is expected: none of it is read, and none stalls
// the reader. Should a reader block in open() on the FIFO anyway, a writer opens
// it after a while, so the fault shows as a wrong answer, not as a hung test.
class FileUtilHostilePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo(m_dir.file("fifo").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir(m_dir.file("dir").c_str(), 0700), 0);
        // /dev/zero has no end, so a reader that went by end of file alone would never finish.
        ASSERT_EQ(::symlink("/dev/zero", m_dir.file("zero").c_str()), 0);
        ASSERT_TRUE(WriteFile(m_dir.file("real"), "text\n"));
        ASSERT_EQ(::symlink(m_dir.file("real").c_str(), m_dir.file("link").c_str()), 0);
        // The test gets two seconds to finish undisturbed; after that a writer is tried every 10
        // ms until m_done is set. Opening a FIFO with O_WRONLY and O_NONBLOCK fails while no
        // reader has it, so a valid descriptor proves that one was there.
        m_unblocker = std::thread([this] {
            tarvo_test::WaitFor([this] { return m_done.load(); }, std::chrono::seconds(2));
            while (!m_done) {
                olm::CUniqueFd writer(::open(m_dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK));
                m_unblocked = m_unblocked || writer.valid(); // a reader was waiting in open()
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // Also runs after a failed assertion, even one in SetUp() before the thread was started, hence
    // the joinable() check. Destroying a std::thread that is still joinable would end the whole
    // process.
    void TearDown() override {
        m_done = true;
        if (m_unblocker.joinable()) {
            m_unblocker.join();
        }
    }

    TempDir m_dir;
    // Shared between two threads: the test sets m_done for the helper thread, and the helper sets
    // m_unblocked for the test.
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_unblocked{false};
    std::thread m_unblocker;
};

TEST_F(FileUtilHostilePaths, OnlyRegularFilesAreReadAndNoneBlocks) {
    using Reader = std::function<bool(const std::string&)>;
    // Each reader is reduced to whether it accepted the path, so that functions with different
    // results can all run against the same paths.
    const std::vector<std::pair<const char*, Reader>> readers = {
        {"ReadFullFile",
         [](const std::string& p) {
             std::string out;
             return CFileUtil::ReadFullFile(p, out, 1024);
         }},
        {"ReadFileLineToList",
         [](const std::string& p) {
             std::vector<std::string> lines;
             return CFileUtil::ReadFileLineToList(p, lines, 1024);
         }},
        {"ReadOffsetFile",
         [](const std::string& p) {
             long read = 16;
             std::string out;
             return CFileUtil::ReadOffsetFile(p, 0, read, out, false);
         }},
        {"CopyFile",
         [this](const std::string& p) { return CFileUtil::CopyFile(p, m_dir.file("copy")); }},
        {"OpenRegularFile",
         [](const std::string& p) { return CFileUtil::OpenRegularFile(p).valid(); }},
        {"GetFileMD5_s",
         [](const std::string& p) { return !olm::CAlgorithmUtil::GetFileMD5_s(p, 1).empty(); }},
    };
    for (const auto& [name, read] : readers) {
        for (const char* hostile : {"fifo", "dir", "zero", "missing"}) {
            EXPECT_FALSE(read(m_dir.file(hostile))) << name << " took " << hostile;
        }
        // Links are followed and the type of their target decides: this one leads to a regular
        // file and passes, while "zero" leads to a device and fails.
        EXPECT_TRUE(read(m_dir.file("link"))) << name << " refused a link to a regular file";
    }
    EXPECT_EQ(CFileUtil::WhyUnreadable(m_dir.file("fifo")), "not a regular file");
    EXPECT_EQ(CFileUtil::WhyUnreadable(m_dir.file("zero")), "not a regular file");
    EXPECT_EQ(CFileUtil::WhyUnreadable(m_dir.file("missing")), std::strerror(ENOENT));
    EXPECT_EQ(CFileUtil::WhyUnreadable(m_dir.file("link")), "");
    // Join before looking at m_unblocked: the thread might have opened the FIFO but not yet stored
    // what it found.
    m_done = true;
    m_unblocker.join();
    EXPECT_FALSE(m_unblocked) << "a reader waited in open() for a writer of the FIFO";
}

TEST(FileUtilRead, TheLineLimitCountsLinesNotBytes) {
    TempDir dir;
    // 2000 lines of 100 bytes: far more bytes than lines.
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += std::string(99, 'm') + "\n";
    }
    ASSERT_TRUE(WriteFile(dir.file("many"), text));
    std::vector<std::string> lines;
    // The limit is inclusive here too: 2000 lines pass with 2000 and fail with 1999, and the
    // failure empties the list. Counted in bytes, 2000 would be used up after 20 of these lines.
    EXPECT_TRUE(CFileUtil::ReadFileLineToList(dir.file("many"), lines, 2000));
    EXPECT_EQ(lines.size(), 2000u);
    EXPECT_FALSE(CFileUtil::ReadFileLineToList(dir.file("many"), lines, 1999));
    EXPECT_TRUE(lines.empty());
    // The last line has no newline but still counts as the third, so a limit of 2 is too small.
    ASSERT_TRUE(WriteFile(dir.file("unended"), "a\nb\nc"));
    EXPECT_FALSE(CFileUtil::ReadFileLineToList(dir.file("unended"), lines, 2));
    EXPECT_TRUE(CFileUtil::ReadFileLineToList(dir.file("unended"), lines, 3));
}

TEST(FileUtilRead, ReadsProcFilesWhoseSizeIsUnknown) {
    std::vector<std::string> lines;
    // Files in /proc report a size of 0, so a reader that trusted stat() would return nothing. It
    // has to read until end of file.
    ASSERT_TRUE(CFileUtil::ReadFileLineToList("/proc/self/mounts", lines, 1 << 20));
    EXPECT_FALSE(lines.empty());
    EXPECT_NE(CFileUtil::ReadFullFile("/proc/self/status", 1 << 20).find("Pid:"),
              std::string::npos);
}

TEST(FileUtilRead, OffsetReads) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.file("f"), std::string("abc\0def", 7)));
    std::string out;

    // The count goes in as the bytes wanted and comes back as the bytes read, so it is set again
    // before a read that wants a different number. Three bytes from offset 1 are b, c and the NUL,
    // which is kept because text mode is off.
    long count = 3;
    ASSERT_TRUE(CFileUtil::ReadOffsetFile(dir.file("f"), 1, count, out, false));
    EXPECT_EQ(out, std::string("bc\0", 3));
    EXPECT_EQ(count, 3);

    count = 100; // short at end of file
    ASSERT_TRUE(CFileUtil::ReadOffsetFile(dir.file("f"), 4, count, out, false));
    EXPECT_EQ(out, "def");
    EXPECT_EQ(count, 3);

    count = 4096; // text mode drops the NUL and what follows
    ASSERT_TRUE(CFileUtil::ReadOffsetFile(dir.file("f"), 0, count, out, true));
    EXPECT_EQ(out, "abc");

    count = 1L << 40; // a huge count costs only the file
    ASSERT_TRUE(CFileUtil::ReadOffsetFile(dir.file("f"), 0, count, out, false));
    EXPECT_EQ(count, 7);

    count = 1;
    EXPECT_FALSE(CFileUtil::ReadOffsetFile(dir.file("f"), -1, count, out, false));
    EXPECT_FALSE(CFileUtil::ReadOffsetFile(dir.file("missing"), 0, count, out, false));
}

TEST(FileUtilWrite, AppendReplaceCopyRemoveAndSize) {
    TempDir dir;
    const std::string f = dir.file("log");
    // The last argument selects appending. This first call also has to create the file, which gets
    // mode 0600.
    ASSERT_TRUE(CFileUtil::WriteNewFile(f, "a", true));
    ASSERT_TRUE(CFileUtil::WriteNewFile(f, "b", true));
    EXPECT_EQ(ReadFile(f), "ab");
    EXPECT_EQ(ModeOf(f), 0600u);

    // Differs from the 0600 of a newly created file, so a mode reset by the replacement would
    // show.
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    ASSERT_TRUE(CFileUtil::WriteNewFile(f, "new", false));
    EXPECT_EQ(ReadFile(f), "new");
    EXPECT_EQ(ModeOf(f), 0644u) << "a replaced file keeps its mode";

    // An uncommon mode, so the copy can hardly have it from anywhere but its source.
    ASSERT_EQ(::chmod(f.c_str(), 0751), 0);
    ASSERT_TRUE(CFileUtil::CopyFile(f, dir.file("copy")));
    EXPECT_EQ(ReadFile(dir.file("copy")), "new");
    EXPECT_EQ(ModeOf(dir.file("copy")), 0751u);
    EXPECT_FALSE(CFileUtil::CopyFile(dir.file("missing"), dir.file("copy2")));
    // A copy whose source cannot be read must not leave an empty target behind.
    EXPECT_FALSE(CFileUtil::IsExists(dir.file("copy2")));

    EXPECT_EQ(CFileUtil::GetFileSize(f), 3);
    EXPECT_TRUE(CFileUtil::IsFile(f));
    EXPECT_FALSE(CFileUtil::IsFile(dir.path()));
    EXPECT_TRUE(CFileUtil::RemoveFile(f));
    EXPECT_FALSE(CFileUtil::IsExists(f));
    // -1 tells a missing file from an empty one, whose size is 0.
    EXPECT_EQ(CFileUtil::GetFileSize(f), -1);
    EXPECT_TRUE(CFileUtil::RemoveFile(f)) << "already gone counts as removed";
}

TEST(DirUtil, MakesMissingParents) {
    TempDir dir;
    const std::string deep = dir.file("a/b/c/");
    EXPECT_TRUE(olm::CDirUtil::MakeDirPath(deep));
    EXPECT_TRUE(olm::CDirUtil::IsDir(dir.file("a/b/c")));
    EXPECT_TRUE(olm::CDirUtil::MakeDirPath(deep)) << "existing is fine";

    ASSERT_TRUE(WriteFile(dir.file("plain"), "x"));
    // A regular file in the way is an error both as the last part of the path and as a parent.
    EXPECT_FALSE(olm::CDirUtil::MakeDirPath(dir.file("plain")));
    EXPECT_FALSE(olm::CDirUtil::MakeDirPath(dir.file("plain/sub")));
    EXPECT_FALSE(olm::CDirUtil::MakeDirPath(""));
}

TEST(FileCom, CreatesWithMode0600AndChangesPermissions) {
    TempDir dir;
    olm::CFileCom file(dir.file("f"));
    ASSERT_TRUE(file.open(O_WRONLY | O_CREAT | O_TRUNC));
    ASSERT_EQ(::write(file.fd(), "hello", 5), 5);
    EXPECT_EQ(file.size(), 5);
    EXPECT_EQ(file.GetPermissions(), 0600u);
    EXPECT_TRUE(file.SetPermissions(0640));
    file.close();
    EXPECT_EQ(file.fd(), -1);
    // Asked after close(), when the descriptor is -1, so the answer has to come from the path.
    EXPECT_EQ(file.GetPermissions(), 0640u);

    olm::CFileCom missing(dir.file("none"));
    EXPECT_FALSE(missing.open(O_RDONLY));
    EXPECT_EQ(missing.size(), -1);
}

} // namespace
