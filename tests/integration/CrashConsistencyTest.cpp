// tarvo-host killed with SIGKILL at random moments while its module rewrites the
// state files without end (a module that uses the network module's own writers):
// after every kill each file holds one whole generation, the last finished one or
// the one after it, with mode 0600, and the next start reads every file.
// TARVO_CRASH_KILLS sets the number of kills (scripts/crash-kills runs 200).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "identity/IdentityFiles.h"
#include "olm/AlgorithmUtil.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "support/ChildProcess.h"
#include "support/DefaultKey.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

using tarvo_test::kDefaultKey;

int Kills() {
    const char* text = std::getenv("TARVO_CRASH_KILLS");
    const int kills = text != nullptr ? std::atoi(text) : 0;
    // atoi gives 0 for text that is no number, so an unset variable, "abc", "0" and "-5" all lead
    // to 50 kills.
    return kills > 0 ? kills : 50;
}

long LastLineNumber(const std::string& text) {
    std::istringstream lines(text);
    // Text without any non-empty line gives 0, which is also where the test's own count starts, so
    // the first wait needs a line with at least 1.
    long last = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            last = std::atol(line.c_str());
        }
    }
    return last;
}

long JsonNumber(const std::string& text, const char* outer, const char* inner) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(outer)) {
        return -1;
    }
    const rapidjson::Value* value = &doc[outer];
    // Without an inner name the outer member itself has to be the number. With "writer" and
    // "runtime", {"writer":{"runtime":7}} gives 7; a parse error, a missing member or a value that
    // is no integer gives -1.
    if (inner != nullptr) {
        if (!value->IsObject() || !value->HasMember(inner)) {
            return -1;
        }
        value = &(*value)[inner];
    }
    return value->IsInt64() ? static_cast<long>(value->GetInt64()) : -1;
}

long UuidGeneration(const std::string& uuid) {
    // rfind with position 0 tests for the prefix and searches no further. The number begins after
    // its four characters, so "gen-17" gives 17.
    return uuid.rfind("gen-", 0) == 0 ? std::atol(uuid.c_str() + 4) : -1;
}

// The generation each file holds (-1: not whole, not one of ours).
long GenerationOf(const std::string& name, const std::string& text) {
    // Each file is read back in its own format, and a torn file fails at one of the steps: JSON
    // parsing, base64, decryption or the "gen-" prefix. As generations are not negative, -1 cannot
    // be mistaken for a valid one.
    if (name == "info_cache.json") {
        return JsonNumber(text, "cache_mode", nullptr);
    }
    if (name == "plugin_runtime.data") {
        return JsonNumber(text, "writer", "runtime");
    }
    std::string uuid;
    if (name == "ui_ud") {
        return DecryptUuid(text, uuid) ? UuidGeneration(uuid) : -1;
    }
    const std::string decoded = olm::CAlgorithmUtil::fromBase64(text);
    if (decoded.empty() || !olm::GetOpensslInterface()->AesDecryptString(
                               olm::CStringUtil::str2vec(decoded), kDefaultKey, uuid)) {
        return -1;
    }
    return UuidGeneration(uuid);
}

std::size_t TemporaryFiles(const std::string& dir) {
    std::size_t count = 0;
    // A directory that cannot be opened counts as having no temporary files.
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(handle)) {
            count += std::string(entry->d_name).find(".tmp") != std::string::npos ? 1 : 0;
        }
        ::closedir(handle);
    }
    return count;
}

TEST(CrashConsistencyTest, EveryStateFileIsOldOrNewWholeAfterEverySigkill) {
    tarvo_test::TempDir root;
    const std::string app = root.path() + "/install/client/app";
    const std::string globalcfg = root.path() + "/install/globalcfg";
    const std::string reports = root.path() + "/reports";
    ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config", "verify_uuid=0\n"));
    ASSERT_TRUE(tarvo_test::WriteFile(globalcfg + "/.keep", ""));
    ASSERT_TRUE(tarvo_test::WriteFile(reports + "/.keep", ""));
    // Set before the first start because the child processes inherit it; it tells the writer
    // module where to put progress.txt and reads.txt.
    ASSERT_EQ(::setenv("TARVO_STATE_WRITER_DIR", reports.c_str(), 1), 0);
    const struct {
        std::string name;
        std::string path;
    } files[] = {{"info_cache.json", app + "/info_cache.json"},
                 {"plugin_runtime.data", app + "/plugin_runtime.data"},
                 {"ui_ud", globalcfg + "/ui_ud"},
                 {"ud", globalcfg + "/ud"}};

    // The fixed seed repeats the same series of delays in each run, though where a kill lands
    // still depends on scheduling.
    std::mt19937 random(12345);
    const int kills = Kills();
    std::size_t checked = 0;
    // Carried from round to round: a restarted host has to get past this number before it is
    // killed again, so each round covers fresh writes.
    long last = 0;
    for (int kill = 0; kill < kills; ++kill) {
        CChildProcess host;
        ASSERT_TRUE(host.Start({Bin("tarvo-host"), "--app-dir", app, "--module",
                                Bin("libtest_state_writer_module.so"), "--log-level", "2"},
                               root.file("host.out"), root.file("host.err")));
        // Running and rewriting: a generation beyond the last one finished.
        ASSERT_TRUE(WaitFor(
            [&] { return LastLineNumber(ReadFile(reports + "/progress.txt")) > last; }, 20s, 1ms))
            << ReadFile(root.file("host.err"));
        // Between 0 and 29.999 ms, so that the kills are spread over different points of the
        // rewriting.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        // The :: is needed because the loop variable kill hides the function.
        ASSERT_EQ(::kill(host.Pid(), SIGKILL), 0);
        int code = 0;
        ASSERT_TRUE(host.WaitExit(5s, code));
        // A death by signal is reported as 128 plus its number, here 137. Any other code would
        // mean that the host ended by itself before the kill.
        ASSERT_EQ(code, 128 + SIGKILL);

        // Read again once the process is gone, as the writer may have finished more generations
        // since the wait and the number can no longer move.
        last = LastLineNumber(ReadFile(reports + "/progress.txt"));
        for (const auto& file : files) {
            struct stat st {};
            ASSERT_EQ(::stat(file.path.c_str(), &st), 0) << file.name;
            // The mask removes the file type but keeps the special bits, so exactly 0600 is
            // required.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file.name << " after kill " << kill;
            const long generation = GenerationOf(file.name, ReadFile(file.path));
            // If progress.txt ends with 41, a file already replaced in the interrupted round holds
            // 42 and the others still hold 41. A 40 would be a lost update, and -1 a file that is
            // not whole.
            EXPECT_TRUE(generation == last || generation == last + 1)
                << file.name << " holds generation " << generation << ", the last finished is "
                << last << " (kill " << kill << ")";
            ++checked;
        }
    }
    // The next start read every file: each start's reader found them whole.
    CChildProcess host;
    ASSERT_TRUE(host.Start({Bin("tarvo-host"), "--app-dir", app, "--module",
                            Bin("libtest_state_writer_module.so"), "--log-level", "2"},
                           root.file("host.out"), root.file("host.err")));
    // Each start adds one line to reads.txt, so 50 kills and this last start make 51. The wait is
    // needed because the host has only just been launched.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::istringstream lines(ReadFile(reports + "/reads.txt"));
            int count = 0;
            for (std::string line; std::getline(lines, line);) {
                ++count;
            }
            return count == kills + 1;
        },
        20s));
    EXPECT_EQ(host.Stop(), 0);
    std::istringstream reads(ReadFile(reports + "/reads.txt"));
    int starts = 0;
    // The counter is advanced in the loop header, so it also moves on when the first line is
    // skipped by continue.
    for (std::string line; std::getline(reads, line); ++starts) {
        if (starts == 0) {
            continue; // the first start found no files
        }
        EXPECT_EQ(line, "read info_cache.json=ok plugin_runtime.data=ok ui_ud=ok ud=ok")
            << "start " << starts;
    }
    // Leftover temporary files are only reported: a kill between writing and renaming may leave
    // one, and that does not harm the state file itself.
    const std::size_t temporaries = TemporaryFiles(app) + TemporaryFiles(globalcfg);
    std::printf("[ figures  ] %d kills, %zu files checked, %d starts read them, %ld generations "
                "written, %zu temporary files left by the kills\n",
                kills, checked, starts, last, temporaries);
}

} // namespace
} // namespace tarvo_e2e
