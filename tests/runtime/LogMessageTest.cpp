/*
 * Drives the process-wide log through its public calls and checks what comes out at three places:
 * the in-memory capture, the log file and standard error. The fixture captures records for each
 * test and puts level and file back, because the singleton outlives the test. File tests point the
 * log at a path in a temporary directory, write records and then read the files back. Two helper
 * classes set up the write-failure test by changing process-wide state, the file size limit and
 * descriptor 2, for the length of a scope.
 */
#include "olm/LogMessage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/WaitFor.h"

namespace {

using olm::CLogMessage;

// Captures what the log emits; restores level, sink and file afterwards.
class LogTest : public ::testing::Test {
  protected:
    // Level and file belong to the singleton, so a test that changed them would alter the next
    // one. The first test relies on this when it expects level 4 before setting anything.
    void TearDown() override {
        log().SetLevel(olm::OLM_LOG_INFO);
        log().SetLogFile("");
    }
    static CLogMessage& log() { return CLogMessage::GetInstance(); }
    std::vector<tarvo_test::LogCapture::Record> records() { return m_capture.Records(); }

  private:
    // A new fixture object is built for each test, so the capture starts without records from
    // earlier tests.
    tarvo_test::LogCapture m_capture;
};

// Builds the expected stamp in the machine's own time zone, so that the comparison holds wherever
// the test runs. The result is 19 characters long and fits the buffer.
std::string LocalStamp(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

TEST_F(LogTest, FormatsRecordsAndDropsThoseAboveTheLevel) {
    tarvo_test::ManualClock clock;
    // This is 1700000000 seconds and 7 milliseconds; the small remainder shows that milliseconds
    // are padded to three digits, ".007".
    clock.SetWallMs(1700000000007);
    tarvo_test::ScopedClock install(clock);
    EXPECT_EQ(log().GetLevel(), 4);

    // A larger number means a less important record: WARN is 3 and INFO is 4, so 4 > 3 is dropped,
    // while 3 and FAIL's 2 pass.
    log().SetLevel(olm::OLM_LOG_WARN);
    OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "dropped %d", 1);
    // The newline at the end of this format is missing from the expected record: the log strips
    // it.
    log().log(olm::OLM_LOG_WARN, "NetWork", 120, "connect %s:%d failed\n", "10.0.0.1", 8443);
    // This call takes neither tag nor number, so the text follows the level directly.
    log().WriteLogMessage("plain text", olm::OLM_LOG_FAIL);
    log().WriteLogMessage("dropped too", olm::OLM_LOG_INFO);

    const std::string stamp = LocalStamp(1700000000) + ".007";
    const auto got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 3);
    EXPECT_EQ(got[0].second, stamp + " [3] NetWork:120 connect 10.0.0.1:8443 failed");
    EXPECT_EQ(got[1].first, 2);
    EXPECT_EQ(got[1].second, stamp + " [2] plain text");
}

TEST_F(LogTest, TruncatesHugeRecordsAndSurvivesNullArguments) {
    // 200 KiB is well past the 64 KiB at which the log cuts the text.
    const std::string huge(200 * 1024, 'x');
    OLM_LOG(olm::OLM_LOG_INFO, "Protocol", "%s", huge.c_str());
    // A null tag is written as "?" and a null format must not crash; the record still comes out.
    log().log(olm::OLM_LOG_INFO, nullptr, 1, nullptr);

    const auto got = records();
    ASSERT_EQ(got.size(), 2u);
    const std::string& record = got[0].second;
    // The 64 extra bytes leave room for the stamp, level and tag in front of the text, which take
    // about 40 here.
    EXPECT_LE(record.size(), 64u * 1024 + 64);
    EXPECT_GE(record.size(), 64u * 1024);
    EXPECT_EQ(record.back(), 'x');
    EXPECT_NE(got[1].second.find("?:1"), std::string::npos);
}

TEST_F(LogTest, RotatesBySizeKeepingTheNewestFiles) {
    tarvo_test::TempDir dir;
    const std::string path = dir.file("log/network.log"); // parent made on demand
    // At most 300 bytes per file and two older files. A record here takes about 65 bytes, so four
    // fit in a file and 40 records force several rotations, after which just the newest three
    // files remain.
    ASSERT_TRUE(log().SetLogFile(path, 300, 2));
    for (int i = 0; i < 40; ++i) {
        OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "record %02d padding padding", i);
    }
    // Ends logging to the file, so the files read below no longer change.
    log().SetLogFile("");

    const std::string current = tarvo_test::ReadFile(path);
    const std::string older = tarvo_test::ReadFile(path + ".1");
    const std::string oldest = tarvo_test::ReadFile(path + ".2");
    for (const std::string* file : {&current, &older, &oldest}) {
        EXPECT_FALSE(file->empty());
        EXPECT_LE(file->size(), 300u);
        EXPECT_EQ(file->back(), '\n');
    }
    // With two older files kept, a third must not appear; a missing file reads as empty.
    EXPECT_TRUE(tarvo_test::ReadFile(path + ".3").empty());
    EXPECT_NE(current.find("record 39"), std::string::npos);
    // Files follow each other without a gap: the oldest kept file ends right
    // before the next one starts.
    const auto firstNumber = [](const std::string& text) {
        // "record " has 7 characters and %02d gives two digits, so this cuts out exactly the
        // number.
        return std::stoi(text.substr(text.find("record ") + 7, 2));
    };
    const auto lastNumber = [](const std::string& text) {
        return std::stoi(text.substr(text.rfind("record ") + 7, 2));
    };
    // With four records to a file the current one would hold 36 to 39, the older 32 to 35 and the
    // oldest 28 to 31, giving 31 + 1 = 32 and 35 + 1 = 36.
    EXPECT_EQ(lastNumber(oldest) + 1, firstNumber(older));
    EXPECT_EQ(lastNumber(older) + 1, firstNumber(current));
}

TEST_F(LogTest, NeverFollowsASymlinkAtTheLogPath) {
    tarvo_test::TempDir dir;
    const std::string victim = dir.file("victim");
    const std::string path = dir.file("network.log");
    ASSERT_TRUE(tarvo_test::WriteFile(victim, "precious\n"));
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_FALSE(log().SetLogFile(path));
    // After a failed SetLogFile the log tries the path again on a later record, as the next test
    // shows, so this checks that the retry refuses the link too.
    OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "not for the victim");
    EXPECT_EQ(tarvo_test::ReadFile(victim), "precious\n");

    // A link swapped in while the file is open is not followed when the file
    // is emptied at its size limit.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // No older files are kept, so reaching 200 bytes empties the file instead of renaming it.
    // Records of about 70 bytes reach that at the third one.
    ASSERT_TRUE(log().SetLogFile(path, 200, 0));
    // The log's open descriptor stays valid after the unlink, while the path now leads to the
    // link; anything that opens the path by name again meets the link.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    for (int i = 0; i < 10; ++i) {
        OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "record %d padding padding padding", i);
    }
    EXPECT_EQ(tarvo_test::ReadFile(victim), "precious\n");
}

TEST_F(LogTest, SetLogFileFailsOnAnUnwritablePathAndLoggingGoesOn) {
    tarvo_test::TempDir dir;
    // A plain file stands where a directory is needed, so opening a path below it fails even for a
    // privileged user.
    const std::string blocker = dir.file("plainfile");
    ASSERT_TRUE(tarvo_test::WriteFile(blocker, "x"));
    EXPECT_FALSE(log().SetLogFile(blocker + "/network.log"));
    OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "still logged");
    // The capture gets the record whether or not the file could be opened.
    EXPECT_EQ(records().size(), 1u);
    // Once the path can be opened the records go there, without a new SetLogFile.
    ASSERT_EQ(::unlink(blocker.c_str()), 0);
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "written again");
    EXPECT_NE(tarvo_test::ReadFile(blocker + "/network.log").find("written again"),
              std::string::npos);
}

// While it lives, files of this process cannot grow past `bytes` (writes fail
// with EFBIG, as they fail with ENOSPC on a full disk).
class FileSizeLimit {
  public:
    // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered, so
    // that a write past the limit returns an error instead.
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise
        // the soft one again without privileges.
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }
    bool set() const { return m_set; }

  private:
    rlimit m_saved{};
    bool m_set = false;
};

// While it lives, standard error goes to `path`.
class StderrToFile {
  public:
    // The original descriptor is duplicated before dup2 replaces it; without that copy the
    // destructor could not bring it back.
    explicit StderrToFile(const std::string& path)
        : m_saved(::dup(STDERR_FILENO)),
          m_file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        ::dup2(m_file, STDERR_FILENO);
    }
    ~StderrToFile() {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_file);
    }

  private:
    int m_saved;
    int m_file;
};

// Gives -1 when the file cannot be examined.
off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A log file that stops taking records is told once per episode on stderr,
// each record lost is counted, and writing resumes by itself with a line
// saying how many were lost.
TEST_F(LogTest, AFileThatCannotBeWrittenIsToldOncePerEpisodeCountedAndResumes) {
    tarvo_test::TempDir dir;
    const std::string path = dir.file("network.log");
    // Larger than what stderr gets, which the same limit applies to.
    ASSERT_TRUE(tarvo_test::WriteFile(path, std::string(8192, '.') + "\n"));
    ASSERT_TRUE(log().SetLogFile(path));
    // The counter runs on for the life of the process, so the test compares differences.
    const uint64_t failuresBefore = log().WriteFailures();
    {
        StderrToFile capture(dir.file("stderr"));
        // Two episodes, of three lost records and then one, show that the notice and the count
        // start afresh each time.
        for (int lost : {3, 1}) {
            {
                // The limit equals the present size, so there is no room for even one more byte
                // and an append fails whole.
                FileSizeLimit full(static_cast<rlim_t>(SizeOf(path)));
                ASSERT_TRUE(full.set());
                for (int i = 0; i < lost; ++i) {
                    OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "lost %d", i);
                }
            }
            // The limit is lifted by now. This record is written first and the line with the
            // number lost comes after it.
            OLM_LOG(olm::OLM_LOG_INFO, "NetWork", "taken after %d lost", lost);
        }
    }
    EXPECT_EQ(log().WriteFailures() - failuresBefore, 4u);
    const std::string told = tarvo_test::ReadFile(dir.file("stderr"));
    const std::string line = "[2] Log: cannot write " + path +
                             ": File too large; records are lost until it can be written again\n";
    const std::size_t firstTold = told.find(line);
    ASSERT_NE(firstTold, std::string::npos) << told;
    EXPECT_NE(told.find(line, firstTold + 1), std::string::npos) << "one per episode: " << told;
    // Two lines for four lost records: the second and third loss of the first episode stay silent.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 2) << told;

    const std::string written = tarvo_test::ReadFile(path);
    EXPECT_EQ(written.find(" lost 0"), std::string::npos) << written;
    const std::size_t first = written.find("taken after 3 lost\n");
    const std::size_t firstNote = written.find("[3] Log: written again; records lost: 3\n");
    const std::size_t second = written.find("taken after 1 lost\n");
    const std::size_t secondNote = written.find("[3] Log: written again; records lost: 1\n");
    // A failed find gives npos, the largest value, so if one of the three earlier texts is missing
    // the chain of comparisons below fails as well.
    ASSERT_NE(secondNote, std::string::npos) << written;
    EXPECT_TRUE(first < firstNote && firstNote < second && second < secondNote) << written;
}

} // namespace
