// tarvo-host stops within two seconds of SIGTERM whatever the session is doing:
// waiting for the host's first address, connecting to candidates that do not
// answer (the first Connect or a reconnect tick's), or in the network thread's pause.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::LoopbackListener;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// When the metrics file was last replaced: its inode and modification time.
std::pair<ino_t, long long> FileVersion(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {0, 0};
    }
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool CanIsolateNetwork() {
    return RunToEnd({"/usr/bin/unshare", "-rn", "/bin/true"}, "/dev/null", "/dev/null", 10s) == 0;
}

class HostStopTest : public ::testing::Test {
  protected:
    // Lays out an installation whose network_config says `config`, starts the host
    // (behind `prefix`, a program that runs it) and waits for `line` in its log.
    void StartAndWaitFor(const std::string& config, const std::vector<std::string>& prefix,
                         const std::string& line, const std::string& agentConfig = "") {
        ASSERT_TRUE(
            tarvo_test::WriteFile(m_appDir + "/conf/network_config", config + "verify_uuid=0\n"));
        ASSERT_TRUE(tarvo_test::WriteFile(m_appDir + "/conf/agent_config",
                                          "machine_name=e2e\n" + agentConfig));
        ASSERT_TRUE(tarvo_test::WriteFile(m_root.path() + "/install/globalcfg/.keep", ""));
        ASSERT_TRUE(tarvo_test::WriteFile(m_root.path() + "/install/tarvo_update/.keep", ""));
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {Bin("tarvo-host"), "--app-dir", m_appDir, "--foreground"});
        ASSERT_TRUE(m_host.Start(args, m_root.file("host.out"), m_root.file("host.err")));
        ASSERT_TRUE(WaitFor(
            [&] { return ReadFile(m_appDir + "/log/network.log").find(line) != std::string::npos; },
            20s, 10ms))
            << "no \"" << line << "\" in the log\n"
            << ReadFile(m_appDir + "/log/network.log");
    }

    // SIGTERM now; how long the host took to exit, and its exit code.
    std::chrono::milliseconds StopTime(int& exitCode) {
        const auto start = std::chrono::steady_clock::now();
        exitCode = m_host.Stop(10s);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    tarvo_test::TempDir m_root;
    std::string m_appDir = m_root.path() + "/install/client/app";
    CChildProcess m_host;
};

TEST_F(HostStopTest, DuringTheWaitForTheFirstAddress) {
    if (!CanIsolateNetwork()) {
        GTEST_SKIP() << "no network namespace to run a host without addresses in";
    }
    // In a network namespace of its own the host has no address at all (not even
    // loopback is up), so the first connect waits up to a minute for one.
    StartAndWaitFor("t_srv_domain=127.0.0.1\nt_srv_port=9\n", {"/usr/bin/unshare", "-rn"},
                    "start wait dns work");
    int exitCode = -1;
    EXPECT_LT(StopTime(exitCode), 2s);
    EXPECT_EQ(exitCode, 0) << ReadFile(m_root.file("host.err"));
}

TEST_F(HostStopTest, DuringAConnectToCandidatesThatDoNotAnswer) {
    // A connect to a listener whose accept queue is full hangs in SYN without
    // leaving the machine.
    LoopbackListener listener(0);
    ASSERT_TRUE(listener.valid());
    ASSERT_TRUE(listener.FillAcceptQueue());
    // Each of the three candidates would take the connect limit of 5 s.
    StartAndWaitFor("t_srv_domain=127.0.0.1|127.0.0.1|127.0.0.1\nt_srv_port=" +
                        std::to_string(listener.port()) + "\n",
                    {}, "try connect url");
    std::this_thread::sleep_for(200ms); // well inside the first attempt
    int exitCode = -1;
    EXPECT_LT(StopTime(exitCode), 2s);
    EXPECT_EQ(exitCode, 0) << ReadFile(m_root.file("host.err"));
    EXPECT_EQ(ReadFile(m_appDir + "/log/network.log").find("try connect url", 0),
              ReadFile(m_appDir + "/log/network.log").rfind("try connect url"))
        << "the walk ends with the attempt in progress";
}

// The reconnect tick's Connect waits for an address that never answers; the
// host's timers do not wait with it, and the stop does not either.
TEST_F(HostStopTest, DuringATimerDrivenReconnectTheMetricsFileIsStillRewritten) {
    LoopbackListener listener(0);
    ASSERT_TRUE(listener.valid());
    StartAndWaitFor("t_srv_domain=127.0.0.1|127.0.0.1|127.0.0.1\nt_srv_port=" +
                        std::to_string(listener.port()) + "\n",
                    {}, "Connect Success", "metrics_period=1\n");
    // The server closes before saying anything: the session reconnects on the
    // next tick, into a full accept queue.
    {
        const olm::CUniqueFd first = listener.Accept(10s);
        ASSERT_GE(first.get(), 0);
        ASSERT_TRUE(listener.FillAcceptQueue());
    }
    const std::string log = m_appDir + "/log/network.log";
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(log).find("will start quick connect") != std::string::npos; },
                20s, 10ms))
        << ReadFile(log);

    const std::string metrics = m_appDir + "/metrics/tarvo.prom";
    std::vector<std::chrono::steady_clock::time_point> rewrites;
    auto version = FileVersion(metrics);
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto now = FileVersion(metrics);
            if (now != version) {
                version = now;
                rewrites.push_back(std::chrono::steady_clock::now());
            }
            return rewrites.size() >= 4;
        },
        30s, 10ms));
    const std::string during = ReadFile(log);
    EXPECT_EQ(during.find("connect tarvo server fail", during.find("will start quick connect")),
              std::string::npos)
        << "the walk ended before the file was rewritten three times";
    std::string intervals;
    for (std::size_t i = 1; i < rewrites.size(); ++i) {
        intervals += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              rewrites[i] - rewrites[i - 1])
                                              .count());
    }
    std::printf("metrics file rewritten while the reconnect waits, intervals (ms):%s\n",
                intervals.c_str());

    int exitCode = -1;
    EXPECT_LT(StopTime(exitCode), 2s);
    EXPECT_EQ(exitCode, 0) << ReadFile(m_root.file("host.err"));
}

TEST_F(HostStopTest, DuringTheNetworkThreadsPause) {
    // Bound, never listening: the connect fails at once; the thread then pauses 30 s.
    const LoopbackListener port(LoopbackListener::kBoundOnly);
    ASSERT_TRUE(port.valid());
    StartAndWaitFor("t_srv_domain=127.0.0.1\nt_srv_port=" + std::to_string(port.port()) +
                        "\nnetwork_loop_time=30000\n",
                    {}, "connect tarvo server fail");
    ASSERT_TRUE(WaitFor(
        [&] {
            return ReadFile(m_appDir + "/log/network.log").find("GetNetWorkLoopTime 30000") !=
                   std::string::npos;
        },
        5s, 10ms));
    int exitCode = -1;
    EXPECT_LT(StopTime(exitCode), 2s);
    EXPECT_EQ(exitCode, 0) << ReadFile(m_root.file("host.err"));
}

} // namespace
} // namespace tarvo_e2e
