// A FIFO, a directory or a link to /dev/zero where tarvo-host or the module reads
// a file on its way to the signal loop: the file counts as missing or unreadable,
// a log line names it, and SIGTERM still stops the host within two seconds.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "olm/StringUtil.h"
#include "support/ChildProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

enum class Kind { Fifo, Directory, LinkToDevZero };

const char* NameOf(Kind kind) {
    switch (kind) {
    case Kind::Fifo:
        return "a FIFO";
    case Kind::Directory:
        return "a directory";
    case Kind::LinkToDevZero:
        return "a link to /dev/zero";
    }
    return "";
}

bool Plant(Kind kind, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (kind) {
    case Kind::Fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::Directory:
        return ::mkdir(path.c_str(), 0700) == 0;
    case Kind::LinkToDevZero:
        return ::symlink("/dev/zero", path.c_str()) == 0;
    }
    return false;
}

// A line of `log` that names `path` and says why it was not read.
bool HasRefusalLine(const std::string& log, const std::string& path) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(path) != std::string::npos &&
            line.find("not a regular file") != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct stFileRow {
    const char* file;   // under the installation's root
    const char* config; // network_config; nothing when the row plants network_config itself
};

// Nothing listens on port 9 of 127.0.0.1: the host's first connect and uuid
// request fail at once, after reading what they read.
const char kPlain[] = "t_srv_domain=127.0.0.1\nt_srv_port=9\nverify_uuid=0\n";
const char kUuid[] = "t_srv_domain=127.0.0.1\nt_srv_port=9\nh_srv_domain=127.0.0.1:9\n"
                     "verify_uuid=1\nserver_public_key=conf/server.pem\n";

const stFileRow kRows[] = {
    {"install/client/app/conf/network_config", nullptr},
    {"install/client/app/conf/agent_config", kPlain},
    {"install/client/app/info_cache.json", kPlain},
    {"install/globalcfg/ud", kUuid},
    {"install/client/app/conf/server.pem", kUuid},
};

TEST(HostileFiles, EachFileReadAtStartIsRefusedNamedAndTheHostStillStops) {
    for (const stFileRow& row : kRows) {
        for (Kind kind : {Kind::Fifo, Kind::Directory, Kind::LinkToDevZero}) {
            SCOPED_TRACE(std::string(row.file) + " as " + NameOf(kind));
            tarvo_test::TempDir root;
            const std::string appDir = root.path() + "/install/client/app";
            const std::string planted = root.path() + "/" + row.file;
            ASSERT_TRUE(tarvo_test::WriteFile(root.path() + "/install/globalcfg/.keep", ""));
            ASSERT_TRUE(tarvo_test::WriteFile(root.path() + "/install/tarvo_update/.keep", ""));
            if (row.config != nullptr) {
                ASSERT_TRUE(tarvo_test::WriteFile(appDir + "/conf/network_config", row.config));
            }
            if (std::string(row.file).find("agent_config") == std::string::npos) {
                ASSERT_TRUE(
                    tarvo_test::WriteFile(appDir + "/conf/agent_config", "machine_name=e2e\n"));
            }
            ASSERT_TRUE(Plant(kind, planted));

            CChildProcess host;
            ASSERT_TRUE(host.Start({Bin("tarvo-host"), "--app-dir", appDir, "--foreground"},
                                   root.file("host.out"), root.file("host.err")));
            const std::string log = appDir + "/log/network.log";
            EXPECT_TRUE(WaitFor([&] { return HasRefusalLine(ReadFile(log), planted); }, 20s, 10ms))
                << ReadFile(log) << ReadFile(root.file("host.err"));
            const auto start = std::chrono::steady_clock::now();
            host.Stop(10s);
            const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            EXPECT_LT(stopMs.count(), 2000) << ReadFile(log);
        }
    }
}

// The cached domain is file text: a line feed in it must not start a log line of
// its own, nor a byte of invalid UTF-8 make the log binary.
TEST(HostileFiles, TextFromTheCacheFileCannotForgeLogLines) {
    tarvo_test::TempDir root;
    const std::string appDir = root.path() + "/install/client/app";
    ASSERT_TRUE(tarvo_test::WriteFile(root.path() + "/install/globalcfg/.keep", ""));
    ASSERT_TRUE(tarvo_test::WriteFile(root.path() + "/install/tarvo_update/.keep", ""));
    ASSERT_TRUE(tarvo_test::WriteFile(appDir + "/conf/network_config", kPlain));
    ASSERT_TRUE(tarvo_test::WriteFile(appDir + "/conf/agent_config", "machine_name=e2e\n"));
    const std::string forged = "2027-01-01 00:00:00.000 [2] Forged:1 forged";
    ASSERT_TRUE(tarvo_test::WriteFile(appDir + "/info_cache.json",
                                      "{\"tcp_domain\": \"evil\xff\\n" + forged +
                                          "\", \"tcp_ip\": \"127.0.0.1\"}"));
    CChildProcess host;
    ASSERT_TRUE(host.Start({Bin("tarvo-host"), "--app-dir", appDir, "--foreground"},
                           root.file("host.out"), root.file("host.err")));
    const std::string logPath = appDir + "/log/network.log";
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(logPath).find("cache domain is") != std::string::npos; }, 20s, 10ms))
        << ReadFile(logPath);
    host.Stop(10s);
    const std::string log = ReadFile(logPath);
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_NE(log.find("cache domain is evil\\xff\\n" + forged), std::string::npos) << log;
    std::string valid = log;
    olm::CStringUtil::MakeValidUtf8(valid);
    EXPECT_EQ(valid, log) << "the log is not valid UTF-8";
}

} // namespace
} // namespace tarvo_e2e
