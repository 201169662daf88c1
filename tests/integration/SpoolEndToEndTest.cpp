// The durable send spool with the real programs: messages accepted while the
// server is down survive a restart of the host, and a host killed with SIGKILL
// while local clients send loses nothing it accepted. TARVO_SPOOL_KILLS sets the
// number of kills (scripts/spool-kills runs 200).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The copies of each number received; how many first copies came after a higher
// number, and how many copies were repeats.
struct stTally {
    std::map<long, int> copies;
    int reordered = 0;
    int duplicates = 0;
};

stTally Tally(const std::vector<long>& received) {
    stTally tally;
    long lastFirst = 0;
    for (long n : received) {
        if (tally.copies[n]++ == 0) {
            tally.reordered += n < lastFirst;
            lastFirst = n;
        } else {
            ++tally.duplicates;
        }
    }
    return tally;
}

// A local client sending numbered messages one after the other on a thread of its
// own. A send counts as accepted when it began while `counting` held and was
// acknowledged.
class CSender {
  public:
    explicit CSender(const CAgentHostProcess& host) : m_host(host), m_thread([this] { Run(); }) {}
    ~CSender() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Number -> when its send was acknowledged (steady clock, ms).
    std::map<long, int64_t> Accepted() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted;
    }

    std::atomic<bool> counting{true};

  private:
    void Run() {
        for (long n = 1; !m_stop.load(); ++n) {
            const bool counts = counting.load();
            if (m_host.IpcSend("e2e", kType, Data(n)) == 0 && counts) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_accepted[n] = NowMs();
            }
        }
    }

    const CAgentHostProcess& m_host;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::map<long, int64_t> m_accepted;
    std::thread m_thread; // last: it runs as soon as it is made
};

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
    // The backlog of an outage drains at two messages a loop: waited for as long as
    // the server keeps receiving something within `quiet`.
    bool WaitWhileDraining(const std::function<bool()>& done, std::chrono::seconds quiet = 20s) {
        size_t received = 0;
        while (!WaitFor(done, quiet, 200ms)) {
            const size_t now = ReceivedNumbers(m_server).size();
            if (now == received) {
                return false;
            }
            received = now;
        }
        return true;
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
    // A short loop, so each short life of the host sends more than was sent to it.
    m_settings.nLoopTimeMs = 2;
    m_host.Stop();
    StartHost();
    WaitLoggedIn();
    // The host takes local messages before its module is loaded; those count only
    // once the module runs (its login is the sign).
    CSender sender(m_host);
    std::mt19937 random(2025);
    const int kills = Kills();
    for (int kill = 0; kill < kills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
        sender.counting = false;
        ASSERT_EQ(::kill(m_host.Pid(), SIGKILL), 0);
        EXPECT_EQ(m_host.Stop(), 128 + SIGKILL);
        StartHost();
        WaitLoggedIn();
        sender.counting = true;
    }
    std::this_thread::sleep_for(300ms);
    sender.Stop();

    const std::map<long, int64_t> sent = sender.Accepted();
    ASSERT_FALSE(sent.empty());
    const auto missing = [&] {
        const stTally tally = Tally(ReceivedNumbers(m_server));
        std::string numbers;
        for (const auto& entry : sent) {
            numbers +=
                tally.copies.count(entry.first) == 0 ? std::to_string(entry.first) + " " : "";
        }
        return numbers;
    };
    if (!WaitWhileDraining([&] { return missing().empty(); })) {
        std::string spoolLines;
        std::istringstream log(m_host.NetworkLog());
        for (std::string line; std::getline(log, line);) {
            spoolLines += line.find("spool") != std::string::npos ? line + "\n" : "";
        }
        FAIL() << "accepted and never received: " << missing() << "\n" << spoolLines;
    }
    const stTally tally = Tally(ReceivedNumbers(m_server));
    const int reordered = tally.reordered, duplicates = tally.duplicates;
    const std::map<long, int>& copies = tally.copies;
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
    m_settings.nLoopTimeMs = 2;
    m_host.Stop();
    StartHost();
    WaitLoggedIn();
    const int port = m_server.TcpPort();
    CSender sender(m_host);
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
    sender.Stop();
    const std::map<long, int64_t> sent = sender.Accepted();
    ASSERT_FALSE(sent.empty());
    const long last = sent.rbegin()->first;
    // A session lost meanwhile comes back after the module's reconnect delay.
    ASSERT_TRUE(WaitWhileDraining(
        [&] { return Tally(ReceivedNumbers(m_server)).copies.count(last) != 0; }, 180s))
        << m_server.Log();
    const stTally tally = Tally(ReceivedNumbers(m_server));
    const std::map<long, int>& copies = tally.copies;
    const int reordered = tally.reordered, duplicates = tally.duplicates;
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
                "most %lld ms before the kill that lost it, duplicates %d, reordered %d\n",
                kills, sent.size(), lost, static_cast<double>(lost) / kills,
                static_cast<long long>(window), duplicates, reordered);
    EXPECT_EQ(reordered, 0);
}

} // namespace
} // namespace tarvo_e2e
