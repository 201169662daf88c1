// What an operator sees of a running host: `tarvo-ipc status` and the session's
// log lines, against tarvo-refserver on 127.0.0.1.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

constexpr uid_t kNobody = 65534;

// Runs `args` as uid and gid 65534 to its end (stopped by its PID after 20 s);
// its exit code, or -1. The output files are opened before the switch.
int RunAsNobody(const std::vector<std::string>& args, const std::string& outPath,
                const std::string& errPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(125);
        }
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s, 10ms)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows one agent host from before its start, through a login, to the loss of its server, and
// reads its state as an operator would, by running the status command. The fixture holds a server
// and a host in one temporary directory but starts neither, since the test needs the state without
// a host first. Status runs the command and returns its exit code and output; the test polls it
// until the session reaches the expected state.
class OperatorEndToEndTest : public ::testing::Test {
  protected:
    OperatorEndToEndTest()
        : m_server(std::make_unique<CRefServerProcess>(m_root.path() + "/server")),
          m_host(std::make_unique<CAgentHostProcess>(m_root.path())) {}

    // `tarvo-ipc status`: its exit code; `out` gets what it printed.
    int Status(std::string& out, bool json = false) {
        const std::string outPath = m_root.file("status.out");
        std::vector<std::string> args = {Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(), "status"};
        if (json) {
            args.push_back("--json");
        }
        const int code = RunToEnd(args, outPath, m_root.file("status.err"));
        // Error output is appended to the normal output, so in JSON mode the later parse succeeds
        // only if the command wrote no stray text to standard error.
        out = ReadFile(outPath) + ReadFile(m_root.file("status.err"));
        return code;
    }

    tarvo_test::TempDir m_root;
    std::unique_ptr<CRefServerProcess> m_server;
    std::unique_ptr<CAgentHostProcess> m_host;
};

TEST_F(OperatorEndToEndTest, StatusFollowsTheSessionAndEachChangeIsLogged) {
    std::string out;
    // The exit codes are told apart throughout the test: 0 for logged in, 1 for a host without a
    // session, 2 for wrong usage and 3 for no host.
    EXPECT_EQ(Status(out), 3) << "no host: " << out;
    EXPECT_EQ(RunToEnd({Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(), "status", "--bogus"},
                       m_root.file("usage.out"), m_root.file("usage.err")),
              2)
        << "a usage error";

    ASSERT_TRUE(m_server->Start()) << m_server->Log();
    CAgentHostProcess::stSettings settings;
    settings.nServerPort = m_server->TcpPort();
    settings.strServerPublicKey = m_server->PublicKeyPath();
    ASSERT_TRUE(m_host->Start(settings)) << m_host->Log();

    const std::string server = "127.0.0.1:" + std::to_string(m_server->TcpPort());
    // Each poll overwrites `out`, so the checks after the wait read the output of the very call
    // that returned 0.
    ASSERT_TRUE(WaitFor([&] { return Status(out) == 0; }, 20s, 100ms)) << out << "\n--- host\n"
                                                                       << m_host->NetworkLog();
    EXPECT_NE(out.find("state: logged in\n"), std::string::npos) << out;
    EXPECT_NE(out.find("server: " + server + " (127.0.0.1)\n"), std::string::npos) << out;
    EXPECT_NE(m_host->NetworkLog().find("logged in to " + server + " (127.0.0.1)"),
              std::string::npos)
        << m_host->NetworkLog();

    ASSERT_EQ(Status(out, true), 0);
    rapidjson::Document doc;
    doc.Parse(out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << out;
    EXPECT_STREQ(doc["state"].GetString(), "logged in");
    EXPECT_EQ(doc["port"].GetInt(), m_server->TcpPort());
    EXPECT_GE(doc["sent"][0].GetInt(), 1) << "the login";

    // Stopping the server while the host keeps running makes the loss come from the server's side,
    // which is the reason expected in both the status and the log.
    ASSERT_EQ(m_server->Stop(), 0);
    ASSERT_TRUE(WaitFor([&] { return Status(out) == 1; }, 10s, 100ms)) << out;
    EXPECT_NE(out.find("state: disconnected\n"), std::string::npos) << out;
    EXPECT_NE(out.find("last error: closed by the server\n"), std::string::npos) << out;
    // The log is awaited separately, because the changed status does not prove that the log line
    // is already in the file. The text ends before the delay, which is not fixed.
    ASSERT_TRUE(WaitFor(
        [&] {
            return m_host->NetworkLog().find("session to " + server +
                                             " (127.0.0.1) lost: closed by the server; next "
                                             "attempt in ") != std::string::npos;
        },
        10s, 50ms))
        << m_host->NetworkLog();
    EXPECT_EQ(m_host->Stop(), 0);
}

// A user the socket refuses is told so, whether the socket's mode stops the
// connect or the host's peer check closes on it; root still gets the record.
TEST_F(OperatorEndToEndTest, StatusForAUserTheSocketRefusesSaysPermissionDenied) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching to another uid needs root";
    }
    CAgentHostProcess::stSettings settings;
    settings.nServerPort = 1; // no server: the host stays disconnected
    ASSERT_TRUE(m_host->Start(settings)) << m_host->Log();
    const std::string socket = m_host->AppDir() + "/run/ipc.sock";
    // Every directory on the way searchable by others, so only the socket decides.
    for (std::string dir = m_host->AppDir() + "/run"; dir.size() > m_root.path().size() - 1;
         dir = dir.substr(0, dir.rfind('/'))) {
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    }
    struct Case {
        const char* name;
        mode_t socketMode;
    } const cases[] = {{"socket mode 0600", 0600}, {"socket open to all, peer check", 0666}};
    const std::vector<std::string> status = {Bin("tarvo-ipc"), "--app-dir", m_host->AppDir(),
                                             "status"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(socket.c_str(), c.socketMode), 0);
        const int code = RunAsNobody(status, m_root.file("nobody.out"), m_root.file("nobody.err"));
        ASSERT_NE(code, 125) << "cannot switch to uid 65534";
        EXPECT_EQ(code, 4) << ReadFile(m_root.file("nobody.err"));
        EXPECT_EQ(ReadFile(m_root.file("nobody.err"))
                      .rfind("tarvo-ipc: permission denied: run as root (" + socket, 0),
                  0u)
            << ReadFile(m_root.file("nobody.err"));
        EXPECT_EQ(ReadFile(m_root.file("nobody.out")), "");
    }
    std::string out;
    EXPECT_EQ(Status(out), 1) << out;
    EXPECT_NE(out.find("state: "), std::string::npos) << out;
    EXPECT_EQ(m_host->Stop(), 0);
}

} // namespace
} // namespace tarvo_e2e
