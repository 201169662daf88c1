// `tarvo-ipc send` as an operator uses it: the command line rules, data from a
// file or standard input, and a payload too large for one frame sent by hand.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;

// The command line rules, checked with no host running: a usage error exits 2,
// a command that passes them gets as far as connecting (exit 1).
TEST(IpcSendCommandLine, TypeIsNeededOnlyWithAnObjectId) {
    // Doubles as the application directory. No host is started in it, so a command line that
    // passes the rules ends at the failed connection.
    tarvo_test::TempDir dir;
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("data.json"), "{}"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* stderrHas;
    };
    // A --type without --obj-id only draws a notice and the run goes on to connect, hence 1 and
    // not 2. The missing file also gives 1: the command line itself is well formed and the reading
    // fails.
    const Case cases[] = {
        {{"--data", "{}"}, 1, "is tarvo-host running"},
        {{"--data-file", dir.file("data.json")}, 1, "is tarvo-host running"},
        {{"--type", "T_MSG_X", "--data", "{}"}, 1, "--type is used only with --obj-id"},
        {{"--obj-id", "o", "--data", "{}"}, 2, "send --obj-id needs --type TYPE"},
        {{"--obj-id", "o", "--type", "T_MSG_X", "--data", "{}"}, 1, "is tarvo-host running"},
        {{}, 2, "send needs one of --data TEXT and --data-file FILE"},
        {{"--data", "{}", "--data-file", dir.file("data.json")}, 2, "send needs one of"},
        {{"--data-file", dir.file("missing.json")}, 1, "cannot read"},
    };
    for (const Case& c : cases) {
        // These fixed arguments are valid in each row, so a usage error can come only from the
        // row's own arguments.
        std::vector<std::string> args = {Bin("tarvo-ipc"), "--app-dir", dir.path(),  "send",
                                         "--name",         "cli",       "--timeout", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const std::string& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(RunToEnd(args, dir.file("out"), dir.file("err")), c.exitCode);
        // A substring is enough, because one run may print more than one message, such as the
        // --type notice followed by the connection error.
        EXPECT_NE(ReadFile(dir.file("err")).find(c.stderrHas), std::string::npos)
            << ReadFile(dir.file("err"));
    }
    ASSERT_EQ(RunToEnd({Bin("tarvo-ipc"), "--help"}, dir.file("out"), dir.file("err")), 0);
    const std::string help = ReadFile(dir.file("out"));
    EXPECT_NE(help.find("--data-file FILE"), std::string::npos) << help;
    EXPECT_NE(help.find("--type is required with --obj-id"), std::string::npos) << help;
}

// Gives each test its own server and host with a session already logged in, so the records and the
// accept count belong to that test alone.
class IpcSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Start()) << m_server.Log();
        CAgentHostProcess::stSettings settings;
        settings.nServerPort = m_server.TcpPort();
        settings.strServerPublicKey = m_server.PublicKeyPath();
        ASSERT_TRUE(m_host.Start(settings)) << m_host.Log();
        stReceived found;
        // The arrival of this message marks the session as up; its content is not used.
        ASSERT_TRUE(m_server.WaitReceivedType("T_MSG_OS_VERSION", found, 30s))
            << "the module did not log in\n"
            << m_host.Log();
    }
    void TearDown() override {
        EXPECT_EQ(m_host.Stop(), 0) << m_host.Log();
        m_server.Stop();
    }

    // Runs the tool through /bin/sh so that standard input can be redirected from a file; an empty
    // shellStdin means no redirection. Single quotes carry JSON and spaces through unchanged, so
    // no argument or path may contain a single quote. For example, {"--data-file", "-"} with a
    // file ends as '--data-file' '-' < 'file'. The shell returns the tool's exit status.
    int Send(const std::string& shellStdin, const std::vector<std::string>& args) {
        std::string command;
        for (const std::string& a : args) {
            command += "'" + a + "' ";
        }
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "'" + Bin("tarvo-ipc") + "' --app-dir '" +
                                             m_host.AppDir() + "' send --name by_hand " + command +
                                             (shellStdin.empty() ? "" : " < '" + shellStdin + "'")};
        return RunToEnd(argv, m_root.file("send.out"), m_root.file("send.err"));
    }

    // Declared first because the initialisers of the server and the host below use its path.
    tarvo_test::TempDir m_root;
    CRefServerProcess m_server{m_root.path() + "/server"};
    CAgentHostProcess m_host{m_root.path()};
};

TEST_F(IpcSendTest, DataComesFromAFileOrStandardInput) {
    const std::string file = m_root.file("message.json");
    ASSERT_TRUE(tarvo_test::WriteFile(file, R"({"type":"T_MSG_FROM_FILE","data":{"n":1}})"));
    ASSERT_EQ(Send("", {"--data-file", file}), 0) << ReadFile(m_root.file("send.err"));
    stReceived found;
    EXPECT_TRUE(m_server.WaitReceivedType("T_MSG_FROM_FILE", found));

    // The file is reused with another type, so the second wait cannot be met by the first message.
    ASSERT_TRUE(tarvo_test::WriteFile(file, R"({"type":"T_MSG_FROM_STDIN","data":{"n":2}})"));
    ASSERT_EQ(Send(file, {"--data-file", "-"}), 0) << ReadFile(m_root.file("send.err"));
    EXPECT_TRUE(m_server.WaitReceivedType("T_MSG_FROM_STDIN", found));
}

// A 3,000,000-byte payload makes a body over 5242880 bytes: it never reaches the
// server, the sender hears why (exit 1), the session stays up and the next
// message is delivered.
TEST_F(IpcSendTest, APayloadTooLargeForOneFrameDoesNotJamTheSession) {
    const std::string file = m_root.file("big.json");
    ASSERT_TRUE(tarvo_test::WriteFile(file, R"({"type":"T_MSG_TOO_BIG","data":{"blob":")" +
                                                std::string(3000000, 'b') + "\"}}"));
    ASSERT_EQ(Send("", {"--data-file", file}), 1) << "the module refuses it";
    EXPECT_NE(ReadFile(m_root.file("send.err")).find("refused the message: oversize"),
              std::string::npos)
        << ReadFile(m_root.file("send.err"));
    ASSERT_EQ(Send("", {"--data", R"({"type":"T_MSG_AFTER_BIG","data":{"n":1}})"}), 0);

    stReceived found;
    EXPECT_TRUE(m_server.WaitReceivedType("T_MSG_AFTER_BIG", found));
    for (const stReceived& r : m_server.Received()) {
        EXPECT_NE(r.type, "T_MSG_TOO_BIG");
        EXPECT_EQ(r.error, "") << r.type;
    }
    EXPECT_EQ(m_server.EventsOf("accept").size(), 1u) << "one connection throughout";
}

} // namespace
} // namespace tarvo_e2e
