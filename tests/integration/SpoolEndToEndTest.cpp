// The durable send spool with the real programs: messages accepted while the
// server is down survive a restart of the host, and a host killed with SIGKILL
// while local clients send loses nothing it accepted. TARVO_SPOOL_KILLS sets the
// number of kills (scripts/spool-kills runs 200).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::WaitFor;

constexpr const char* kType = "T_MSG_SPOOL_E2E";

int Kills(const char* variable = "TARVO_SPOOL_KILLS") {
    const char* text = std::getenv(variable);
    const int kills = text != nullptr ? std::atoi(text) : 0;
    return kills > 0 ? kills : 3;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Data(long n) {
    return std::string("{\"type\":\"") + kType + "\",\"data\":{\"n\":" + std::to_string(n) + "}}";
}

// The numbers of the spool messages the server received, in the order received.
std::vector<long> ReceivedNumbers(const CRefServerProcess& server) {
    static const std::regex number("\"n\":([0-9]+)");
    std::vector<long> numbers;
    for (const stReceived& r : server.Received()) {
        std::smatch m;
        if (r.type == kType && std::regex_search(r.payload, m, number)) {
            numbers.push_back(std::atol(m[1].str().c_str()));
        }
    }
    return numbers;
}

class SpoolEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Start()) << m_server.Log();
        m_settings.nServerPort = m_server.TcpPort();
        m_settings.strServerPublicKey = m_server.PublicKeyPath();
        m_settings.strExtraConfig = "spool_mb=16\n";
        StartHost();
    }
    void TearDown() override {
        m_host.Stop();
        m_server.Stop();
    }

    void StartHost() { ASSERT_TRUE(m_host.Start(m_settings)) << m_host.Log(); }
    void WaitLoggedIn(std::chrono::seconds timeout = 30s) {
        ASSERT_TRUE(WaitFor([&] { return Status() == 0; }, timeout, 20ms))
            << "the module did not log in\n"
            << m_host.NetworkLog();
    }
    int Status() const {
        return RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_host.AppDir(), "status"},
                        m_root.file("status.out"), m_root.file("status.err"));
    }

    tarvo_test::TempDir m_root;
    CRefServerProcess m_server{m_root.path() + "/server"};
    CAgentHostProcess m_host{m_root.path()};
    CAgentHostProcess::stSettings m_settings;
};

TEST_F(SpoolEndToEndTest, WhatWasAcceptedDuringAnOutageArrivesInOrderAfterARestart) {
    WaitLoggedIn();
    const int port = m_server.TcpPort();
    m_server.Stop();
    ASSERT_TRUE(WaitFor([&] { return Status() == 1; }, 20s, 20ms)) << "the loss was not seen";
    constexpr long kMessages = 30;
    for (long n = 1; n <= kMessages; ++n) {
        ASSERT_EQ(m_host.IpcSend("e2e", kType, Data(n)), 0) << n;
    }
    ASSERT_EQ(m_host.Stop(), 0) << m_host.Log();
    ASSERT_TRUE(m_server.Start({"--tcp-port", std::to_string(port)})) << m_server.Log();
    StartHost();
    ASSERT_TRUE(WaitFor([&] { return ReceivedNumbers(m_server).size() >= kMessages; }, 30s))
        << m_host.NetworkLog();
    std::vector<long> expected;
    for (long n = 1; n <= kMessages; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(ReceivedNumbers(m_server), expected);
    EXPECT_NE(m_host.NetworkLog().find("messages restored"), std::string::npos);
}

// Every message whose send was acknowledged arrives, the first copies in the order
// sent; a kill may repeat what was written but not yet taken off the spool.
TEST_F(SpoolEndToEndTest, NothingAcceptedIsLostToSigkills) {
    WaitLoggedIn();
    // The host takes local messages before its module is loaded; those count only
    // once the module runs (its login is the sign), so a send counts when it began
    // while the module ran and was acknowledged.
    std::atomic<bool> moduleUp{true};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<long> accepted;
    std::thread sender([&] {
        for (long n = 1; !stop.load(); ++n) {
            const bool counts = moduleUp.load();
            if (m_host.IpcSend("e2e", kType, Data(n)) == 0 && counts) {
                std::lock_guard<std::mutex> lock(mutex);
                accepted.push_back(n);
            }
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join{stop, sender};

    std::mt19937 random(2025);
    const int kills = Kills();
    for (int kill = 0; kill < kills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
        moduleUp = false;
        ASSERT_EQ(::kill(m_host.Pid(), SIGKILL), 0);
        EXPECT_EQ(m_host.Stop(), 128 + SIGKILL);
        StartHost();
        WaitLoggedIn();
        moduleUp = true;
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    sender.join();

    std::vector<long> sent;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent = accepted;
    }
    ASSERT_FALSE(sent.empty());
    const auto allArrived = [&] {
        std::map<long, int> seen;
        for (long n : ReceivedNumbers(m_server)) {
            ++seen[n];
        }
        for (long n : sent) {
            if (seen.count(n) == 0) {
                return false;
            }
        }
        return true;
    };
    if (!WaitFor(allArrived, 60s)) {
        std::map<long, int> seen;
        for (long n : ReceivedNumbers(m_server)) {
            ++seen[n];
        }
        std::string missing;
        for (long n : sent) {
            missing += seen.count(n) == 0 ? std::to_string(n) + " " : "";
        }
        std::string spoolLines;
        std::istringstream log(m_host.NetworkLog());
        for (std::string line; std::getline(log, line);) {
            spoolLines += line.find("spool") != std::string::npos ? line + "\n" : "";
        }
        FAIL() << "accepted and never received: " << missing << "\n" << spoolLines;
    }

    std::map<long, int> copies;
    long lastFirst = 0;
    int reordered = 0;
    for (long n : ReceivedNumbers(m_server)) {
        if (copies[n]++ == 0) {
            reordered += n < lastFirst;
            lastFirst = n;
        }
    }
    int duplicates = 0;
    for (const auto& [n, count] : copies) {
        duplicates += count - 1;
    }
    std::printf("[ figures ] kills %d, accepted %zu, received %zu distinct, duplicates %d, "
                "reordered %d\n",
                kills, sent.size(), copies.size(), duplicates, reordered);
    EXPECT_EQ(reordered, 0);
    EXPECT_LE(duplicates, 2 * kills);
}

// The protocol has no acknowledgement: what the host wrote to the socket just before
// the server died is gone from the spool and never arrived. This measures that
// loss (no budget: a figure for docs/operations.md) and checks the rest: the host
// logs in again and the messages that did arrive kept their order.
// TARVO_SPOOL_SERVER_KILLS sets the number of server kills; without it the test
// is skipped, as after a session that carried messages the module waits 60 to 120 s
// before it connects again (scripts/spool-kills runs it).
TEST_F(SpoolEndToEndTest, ServerKillsShowTheProtocolsOwnGap) {
    if (std::getenv("TARVO_SPOOL_SERVER_KILLS") == nullptr) {
        GTEST_SKIP() << "set TARVO_SPOOL_SERVER_KILLS to run";
    }
    WaitLoggedIn();
    const int port = m_server.TcpPort();
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<long, int64_t> acceptedAt;
    std::thread sender([&] {
        for (long n = 1; !stop.load(); ++n) {
            if (m_host.IpcSend("e2e", kType, Data(n)) == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                acceptedAt[n] = NowMs();
            }
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join{stop, sender};

    std::mt19937 random(77);
    const int kills = Kills("TARVO_SPOOL_SERVER_KILLS");
    std::vector<int64_t> killedAt;
    for (int kill = 0; kill < kills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
        killedAt.push_back(NowMs());
        ASSERT_EQ(::kill(m_server.Pid(), SIGKILL), 0);
        m_server.Stop();
        ASSERT_TRUE(m_server.Start({"--tcp-port", std::to_string(port)})) << m_server.Log();
        WaitLoggedIn(180s);
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    sender.join();
    std::map<long, int64_t> sent;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent = acceptedAt;
    }
    // Whatever is still on its way arrives within a few loops.
    const auto lastArrived = [&] {
        for (long n : ReceivedNumbers(m_server)) {
            if (n == sent.rbegin()->first) {
                return true;
            }
        }
        return false;
    };
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(WaitFor(lastArrived, 30s)) << m_host.NetworkLog();

    std::map<long, int> copies;
    long lastFirst = 0;
    int reordered = 0;
    for (long n : ReceivedNumbers(m_server)) {
        if (copies[n]++ == 0) {
            reordered += n < lastFirst;
            lastFirst = n;
        }
    }
    int lost = 0;
    int64_t window = 0;
    for (const auto& [n, at] : sent) {
        if (copies.count(n) != 0) {
            continue;
        }
        ++lost;
        for (int64_t killed : killedAt) {
            if (killed >= at) {
                window = std::max(window, killed - at);
                break;
            }
        }
    }
    std::printf("[ figures ] server kills %d, accepted %zu, lost %d (%.2f a kill), accepted at "
                "most %lld ms before the kill that lost it\n",
                kills, sent.size(), lost, static_cast<double>(lost) / kills,
                static_cast<long long>(window));
    EXPECT_EQ(reordered, 0);
}

} // namespace
} // namespace tarvo_e2e
