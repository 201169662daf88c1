#include "session/SendSpool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ManualClock.h"
#include "support/WaitFor.h"

namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kNowMs = tarvo_test::ManualClock::kDefaultWallMs;

__SendMessage Message(const std::string& data, const std::string& type = "T_MSG_EVENT") {
    __SendMessage message;
    message.strType = type;
    message.strData = data;
    message.strTraceId = "trace";
    message.strObjId = "obj";
    return message;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] != '.') {
                names.push_back(entry->d_name);
            }
        }
        ::closedir(d);
    }
    return names;
}

class SendSpoolTest : public ::testing::Test {
  protected:
    std::string SpoolDir() const { return m_dir.path() + "/spool"; }
    std::string SpoolFile() const { return SpoolDir() + "/" + CSendSpool::kFileName; }
    bool Open(CSendSpool& spool, uint64_t maxBytes = 1 << 20, int64_t maxAgeMs = 168 * kHourMs) {
        std::string error;
        const bool ok = spool.Open(SpoolDir(), maxBytes, maxAgeMs, error);
        m_error = error;
        return ok;
    }
    uint64_t Insert(CSendSpool& spool, const __SendMessage& message, unsigned priority,
                    std::vector<CSendSpool::stRemoved>* evicted = nullptr,
                    int64_t acceptedMs = kNowMs) {
        uint64_t id = 0;
        std::vector<CSendSpool::stRemoved> ignored;
        const auto result =
            spool.Insert(message, priority, acceptedMs, {}, id, evicted ? *evicted : ignored);
        return result == CSendSpool::kInserted ? id : 0;
    }
    std::vector<std::string> DataOf(CSendSpool& spool, unsigned priority) {
        std::vector<CSendSpool::stRow> rows;
        EXPECT_TRUE(spool.ReadAfter(priority, 0, 1000, rows));
        std::vector<std::string> data;
        for (const auto& row : rows) {
            data.push_back(row.message.strData);
        }
        return data;
    }

    tarvo_test::TempDir m_dir;
    tarvo_test::ManualClock m_clock;
    tarvo_test::ScopedClock m_install{m_clock};
    std::string m_error;
};

TEST_F(SendSpoolTest, OnlyWhatMayBeReplayedIsSpooled) {
    EXPECT_TRUE(CSendSpool::IsSpoolable("T_MSG_SUBPROCESS", false));
    EXPECT_TRUE(CSendSpool::IsSpoolable("T_MSG_TARVO_IPC_EVENT", false));
    EXPECT_FALSE(CSendSpool::IsSpoolable("T_MSG_SUBPROCESS", true));
    for (const char* type :
         {"T_MSG_LOGIN", "T_MSG_OS_VERSION", "T_MSG_PULL_CONF", "T_MSG_PULL_FILE_CONF",
          "T_MSG_PLUGIN_HEARTS", "T_MSG_OBJECT_HEARTS", "T_MSG_MSG_STAT_INFO"}) {
        EXPECT_FALSE(CSendSpool::IsSpoolable(type, false)) << type;
    }
}

TEST_F(SendSpoolTest, RowsSurviveReopenInOrderWithEveryField) {
    const std::string binary("a\0b\xff", 4);
    {
        CSendSpool spool;
        ASSERT_TRUE(Open(spool)) << m_error;
        ASSERT_NE(Insert(spool, Message("first"), 2), 0u);
        ASSERT_NE(Insert(spool, Message("other"), 0), 0u);
        ASSERT_NE(Insert(spool, Message(binary), 2), 0u);
        ASSERT_NE(Insert(spool, Message("third"), 2), 0u);
    }
    CSendSpool spool;
    ASSERT_TRUE(Open(spool)) << m_error;
    EXPECT_EQ(spool.RestoredCount(), 4u);
    EXPECT_EQ(spool.Count(2), 3u);
    EXPECT_EQ(spool.Bytes(2), 3 * (11 + 8) + 5 + binary.size() + 5);
    EXPECT_EQ(DataOf(spool, 2), (std::vector<std::string>{"first", binary, "third"}));
    std::vector<CSendSpool::stRow> rows;
    ASSERT_TRUE(spool.ReadAfter(0, 0, 10, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message.strType, "T_MSG_EVENT");
    EXPECT_EQ(rows[0].message.strTraceId, "trace");
    EXPECT_EQ(rows[0].message.strObjId, "obj");
    // Row numbers go on from the restored ones, so order holds across the restart.
    EXPECT_GT(Insert(spool, Message("fourth"), 2), spool.RestoredMaxId());
    EXPECT_EQ(DataOf(spool, 2).back(), "fourth");
}

TEST_F(SendSpoolTest, RemovalsShareTheInsertTransactionAndIgnoreGoneRows) {
    CSendSpool spool;
    ASSERT_TRUE(Open(spool)) << m_error;
    const uint64_t a = Insert(spool, Message("a"), 1);
    const uint64_t b = Insert(spool, Message("b"), 1);
    uint64_t id = 0;
    std::vector<CSendSpool::stRemoved> evicted;
    ASSERT_EQ(spool.Insert(Message("c"), 1, kNowMs, {a, 999}, id, evicted), CSendSpool::kInserted);
    EXPECT_EQ(DataOf(spool, 1), (std::vector<std::string>{"b", "c"}));
    ASSERT_TRUE(spool.Remove({b, b}));
    EXPECT_EQ(spool.Count(1), 1u);
    EXPECT_EQ(spool.Bytes(1), CSendSpool::RowBytes(Message("c")));
}

// Room is made as in the memory buffer: oldest of the lowest priority first, never
// a priority as high as the new message's.
TEST_F(SendSpoolTest, FullSpoolEvictsOldestOfLowerPrioritiesOnly) {
    const uint64_t row = CSendSpool::RowBytes(Message("xxxxxxxx"));
    CSendSpool spool;
    ASSERT_TRUE(Open(spool, 4 * row)) << m_error;
    const uint64_t low1 = Insert(spool, Message("xxxxxxxx"), 4);
    const uint64_t mid1 = Insert(spool, Message("xxxxxxxx"), 3);
    Insert(spool, Message("xxxxxxxx"), 4);
    Insert(spool, Message("xxxxxxxx"), 3);

    std::vector<CSendSpool::stRemoved> evicted;
    ASSERT_NE(Insert(spool, Message("xxxxxxxx"), 2, &evicted), 0u);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].id, low1);
    EXPECT_EQ(evicted[0].priority, 4u);

    evicted.clear();
    ASSERT_NE(Insert(spool, Message("xxxxxxxx"), 3, &evicted), 0u);
    ASSERT_EQ(evicted.size(), 1u); // the last of priority 4, not one of priority 3
    EXPECT_EQ(evicted[0].priority, 4u);

    evicted.clear();
    uint64_t id = 0;
    EXPECT_EQ(spool.Insert(Message("xxxxxxxx"), 3, kNowMs, {}, id, evicted),
              CSendSpool::kRefusedFull);
    EXPECT_TRUE(evicted.empty());
    evicted.clear();
    ASSERT_NE(Insert(spool, Message("xxxxxxxx"), 0, &evicted), 0u);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].id, mid1);
    EXPECT_EQ(spool.TotalBytes(), 4 * row);
}

TEST_F(SendSpoolTest, AgedRowsGoAndFutureStampsAreStampedAgain) {
    CSendSpool spool;
    ASSERT_TRUE(Open(spool, 1 << 20, 2 * kHourMs)) << m_error;
    const uint64_t old = Insert(spool, Message("old"), 1, nullptr, kNowMs - 3 * kHourMs);
    Insert(spool, Message("recent"), 1, nullptr, kNowMs - kHourMs);
    // Accepted "tomorrow", before the clock was set back a day.
    Insert(spool, Message("future"), 2, nullptr, kNowMs + 24 * kHourMs);

    std::vector<CSendSpool::stRemoved> aged;
    bool more = true;
    ASSERT_TRUE(spool.TrimAged(kNowMs, 100, aged, more));
    EXPECT_FALSE(more);
    ASSERT_EQ(aged.size(), 1u);
    EXPECT_EQ(aged[0].id, old);
    EXPECT_EQ(DataOf(spool, 1), std::vector<std::string>{"recent"});
    EXPECT_EQ(spool.OldestAcceptedMs(2), kNowMs);

    aged.clear();
    ASSERT_TRUE(spool.TrimAged(kNowMs + 2 * kHourMs + 1, 100, aged, more));
    ASSERT_EQ(aged.size(), 2u);
    EXPECT_EQ(spool.Count(1) + spool.Count(2), 0u);
}

// One trim looks at a bounded number of rows of each priority and says when
// more may wait.
TEST_F(SendSpoolTest, TrimWorkIsBoundedAndResumes) {
    CSendSpool spool;
    ASSERT_TRUE(Open(spool, 1 << 20, kHourMs)) << m_error;
    for (int i = 0; i < 5; ++i) {
        Insert(spool, Message("old"), 3, nullptr, kNowMs - 2 * kHourMs);
    }
    std::vector<CSendSpool::stRemoved> aged;
    bool more = false;
    ASSERT_TRUE(spool.TrimAged(kNowMs, 3, aged, more));
    EXPECT_EQ(aged.size(), 3u);
    EXPECT_TRUE(more);
    ASSERT_TRUE(spool.TrimAged(kNowMs, 3, aged, more));
    EXPECT_EQ(aged.size(), 5u);
    EXPECT_FALSE(more);
}

// Whatever lies in the spool file, the spool opens fresh and keeps the old file.
TEST_F(SendSpoolTest, UnusableSpoolIsSetAsideOnceAndAFreshOneStarted) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
    };
    const Case cases[] = {
        {"garbage",
         [](const std::string& path) { tarvo_test::WriteFile(path, std::string(8192, 'g')); }},
        {"truncated",
         [this](const std::string& path) {
             {
                 CSendSpool spool;
                 ASSERT_TRUE(Open(spool));
                 for (int i = 0; i < 200; ++i) {
                     Insert(spool, Message(std::string(900, 'x')), 1);
                 }
             }
             ASSERT_EQ(::truncate(path.c_str(), 4096 + 100), 0);
         }},
        {"newer schema",
         [](const std::string& path) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
             sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"foreign tables",
         [](const std::string& path) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
             sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::mkdir(SpoolDir().c_str(), 0700);
        for (const std::string& name : FilesIn(SpoolDir())) {
            ::unlink((SpoolDir() + "/" + name).c_str());
        }
        c.spoil(SpoolFile());
        CSendSpool spool;
        ASSERT_TRUE(Open(spool)) << m_error;
        ASSERT_EQ(spool.OpenNotes().size(), 1u);
        EXPECT_NE(spool.OpenNotes()[0].find("set aside"), std::string::npos);
        EXPECT_EQ(spool.RestoredCount(), 0u);
        EXPECT_NE(Insert(spool, Message("works"), 0), 0u);
        int asides = 0;
        for (const std::string& name : FilesIn(SpoolDir())) {
            asides += name.find(".set-aside-") != std::string::npos &&
                      name.find("-wal") == std::string::npos &&
                      name.find("-shm") == std::string::npos;
        }
        EXPECT_EQ(asides, 1);
    }
}

// A spool that is only busy (here another process holds it) is not damaged: the
// open fails and the file, with its rows, is kept for the next start.
TEST_F(SendSpoolTest, ABusySpoolIsKeptNotSetAside) {
    {
        CSendSpool spool;
        ASSERT_TRUE(Open(spool)) << m_error;
        ASSERT_NE(Insert(spool, Message("kept"), 2), 0u);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(SpoolFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    {
        CSendSpool spool;
        EXPECT_FALSE(Open(spool));
        EXPECT_TRUE(spool.OpenNotes().empty());
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    CSendSpool spool;
    ASSERT_TRUE(Open(spool)) << m_error;
    EXPECT_EQ(DataOf(spool, 2), std::vector<std::string>{"kept"});
}

TEST_F(SendSpoolTest, DirectoryIsCreatedPrivateAndRefusedWhenNotOurs) {
    {
        CSendSpool spool;
        ASSERT_TRUE(Open(spool)) << m_error;
        struct stat st {};
        ASSERT_EQ(::stat(SpoolDir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ASSERT_EQ(::chmod(SpoolDir().c_str(), 0770), 0);
    CSendSpool writable;
    EXPECT_FALSE(Open(writable));
    EXPECT_NE(m_error.find("writable by group or others"), std::string::npos) << m_error;

    const std::string real = m_dir.path() + "/elsewhere";
    ASSERT_EQ(::rename(SpoolDir().c_str(), real.c_str()), 0);
    ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), SpoolDir().c_str()), 0);
    CSendSpool linked;
    EXPECT_FALSE(Open(linked));
    EXPECT_NE(m_error.find("not a directory"), std::string::npos) << m_error;
}

} // namespace
