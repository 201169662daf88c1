// tarvo-host stops within two seconds of SIGTERM whatever the session is doing:
// waiting for the host's first address, connecting to candidates that do not
// answer, or in the network thread's pause.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// A file descriptor closed when it goes.
struct Fd {
    explicit Fd(int value = -1) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to a port of 127.0.0.1 that the kernel chooses.
Fd BoundLoopback(int& port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return socket;
}

// A listener on 127.0.0.1 whose accept queue is full, so that a connect to it
// hangs in SYN without leaving the machine.
class FullListener {
  public:
    FullListener() : m_listener(BoundLoopback(m_port)) {
        ::listen(m_listener.fd, 0);
        for (int i = 0; i < 4 && !m_full; ++i) {
            Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in target = Loopback(m_port);
            ::connect(filler.fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
            pollfd watch{filler.fd, POLLOUT, 0};
            m_full = ::poll(&watch, 1, 300) != 1;
            m_fillers.push_back(std::move(filler));
        }
    }
    bool Full() const { return m_full; }
    int Port() const { return m_port; }

  private:
    int m_port = 0;
    Fd m_listener;
    std::vector<Fd> m_fillers;
    bool m_full = false;
};

// A port of 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
  public:
    RefusingPort() : m_socket(BoundLoopback(m_port)) {}
    int Port() const { return m_port; }

  private:
    int m_port = 0;
    Fd m_socket;
};

bool CanIsolateNetwork() {
    return RunToEnd({"/usr/bin/unshare", "-rn", "/bin/true"}, "/dev/null", "/dev/null", 10s) == 0;
}

class HostStopTest : public ::testing::Test {
  protected:
    // Lays out an installation whose network_config says `config`, starts the host
    // (behind `prefix`, a program that runs it) and waits for `line` in its log.
    void StartAndWaitFor(const std::string& config, const std::vector<std::string>& prefix,
                         const std::string& line) {
        ASSERT_TRUE(
            tarvo_test::WriteFile(m_appDir + "/conf/network_config", config + "verify_uuid=0\n"));
        ASSERT_TRUE(tarvo_test::WriteFile(m_appDir + "/conf/agent_config", "machine_name=e2e\n"));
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
    FullListener listener;
    ASSERT_TRUE(listener.Full());
    // Each of the three candidates would take the connect limit of 5 s.
    StartAndWaitFor("t_srv_domain=127.0.0.1|127.0.0.1|127.0.0.1\nt_srv_port=" +
                        std::to_string(listener.Port()) + "\n",
                    {}, "try connect url");
    std::this_thread::sleep_for(200ms); // well inside the first attempt
    int exitCode = -1;
    EXPECT_LT(StopTime(exitCode), 2s);
    EXPECT_EQ(exitCode, 0) << ReadFile(m_root.file("host.err"));
    EXPECT_EQ(ReadFile(m_appDir + "/log/network.log").find("try connect url", 0),
              ReadFile(m_appDir + "/log/network.log").rfind("try connect url"))
        << "the walk ends with the attempt in progress";
}

TEST_F(HostStopTest, DuringTheNetworkThreadsPause) {
    RefusingPort port; // the connect fails at once; the thread then pauses 30 s
    StartAndWaitFor("t_srv_domain=127.0.0.1\nt_srv_port=" + std::to_string(port.Port()) +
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
