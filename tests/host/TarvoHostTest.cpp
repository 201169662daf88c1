#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/IpcTestClient.h"
#include "support/WaitFor.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::TempDir;
using tarvo_test::WaitFor;

const std::string kBin = TARVO_BIN_DIR;

// One tarvo-host process with its stdout and stderr in files; killed by its
// PID if a test leaves it running.
class HostProcess {
  public:
    // Spawns at once. The child gets exactly the given environment and inherits nothing from the
    // test, so variables set on the developer's machine cannot change a result. Both output files
    // have fixed names in dir, so two processes need two directories.
    HostProcess(const TempDir& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {})
        : m_out(dir.file("host.stdout")), m_err(dir.file("host.stderr")) {
        std::vector<std::string> argv = {kBin + "/tarvo-host"};
        argv.insert(argv.end(), args.begin(), args.end());
        // These hold pointers into the strings of argv and envCopy, so neither vector may change
        // between here and the spawn.
        std::vector<char*> cargv, cenv;
        for (std::string& a : argv) {
            cargv.push_back(&a[0]);
        }
        // posix_spawn finds the end of both arrays by a null pointer.
        cargv.push_back(nullptr);
        // The interface wants char*, not const char*, so the strings are copied to have writable
        // ones.
        std::vector<std::string> envCopy = env;
        for (std::string& e : envCopy) {
            cenv.push_back(&e[0]);
        }
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT, 0600);
        // The result is an error number, not -1 with errno. On failure m_pid is not to be relied
        // on, so it is set back to the value that means no process.
        if (posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HostProcess() {
        // The check matters: kill with -1 would signal every process the user may signal. The
        // waitpid after it keeps a killed child from staying behind as a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Use it only between a successful start and the end of the process in WaitExit, as m_pid is
    // -1 after that.
    void Signal(int sig) { ::kill(m_pid, sig); }
    // The exit code once the process ended within the limit, else -1.
    int WaitExit(std::chrono::milliseconds limit) {
        int status = 0;
        // WNOHANG makes waitpid return 0 at once while the child still runs, so this polls every 2
        // ms until the limit.
        const bool ended = WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                   limit, std::chrono::milliseconds(2));
        if (!ended) {
            return -1;
        }
        // The process is reaped and the system may give its number to another one, so the
        // destructor must not kill it.
        m_pid = -1;
        // Death by a signal is mapped as shells do it: SIGKILL, 9, gives 137. A caller can thus
        // tell a crash from an ordinary small exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Stdout() const { return ReadFile(m_out); }
    std::string Stderr() const { return ReadFile(m_err); }

  private:
    std::string m_out, m_err;
    pid_t m_pid = -1;
};

// Built from kBin, so it has to stay below it: globals in one file are initialized in the order
// they are written.
const std::string kFakeModule = kBin + "/libtest_fake_module.so";

TEST(TarvoHost, RunsTheModuleServesIpcAndStopsOnSigterm) {
    TempDir dir;
    const std::string app = dir.file("app");
    ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config", ""));
    const std::string record = dir.file("module.log");
    HostProcess host(dir, {"--app-dir", app, "--module", kFakeModule},
                     {"TARVO_FAKE_MODULE_LOG=" + record});
    ASSERT_TRUE(host.Started());

    tarvo_test::IpcTestClient agent;
    // The socket appears some time after the spawn, so connecting is retried; if it never works,
    // the host's stderr tells why.
    ASSERT_TRUE(WaitFor([&] { return agent.Connect(app + "/run/ipc.sock", "agent"); }))
        << host.Stderr();
    // The module's virtual client echoes through the host's one IPC service.
    ASSERT_TRUE(agent.Send("T_MSG_ECHO", "ping")) << agent.LastError();
    IpcFrame echo;
    ASSERT_TRUE(agent.Read(echo));
    EXPECT_EQ(echo.sender, "fake_module");
    EXPECT_EQ(echo.type, "T_MSG_ECHO");
    // The fake module answers with the sender, a colon and the data, which shows that the sender's
    // name reached it too.
    EXPECT_EQ(echo.data, "agent:ping");

    // The shared HTTP client keeps its certificate in the application directory.
    ASSERT_TRUE(agent.Send("T_MSG_FAKE_CERT_PATH", ""));
    IpcFrame cert;
    ASSERT_TRUE(agent.Read(cert));
    EXPECT_EQ(cert.data, app + "/conf/root.crt");

    // A changed agent_config reaches the module through the online configuration.
    ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/agent_config", "queue_size_ratio=2\n"));
    // The host may see the file half-written first: the last update counts.
    IpcFrame update;
    // The module multiplies its base of 4000 by the ratio, so 2 gives 8000. The short limit of 100
    // lets a read without data return to the loop, and updates with another value are read and
    // passed over.
    ASSERT_TRUE(WaitFor([&] { return agent.Read(update, 100) && update.data == "8000"; }));
    EXPECT_EQ(update.type, "T_MSG_FAKE_CONF");

    for (const char* own : {"/log", "/run"}) {
        struct stat st {};
        ASSERT_EQ(::stat((app + own).c_str(), &st), 0);
        // The test made neither directory, so this is the mode the host chose, with the file type
        // bits masked off.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << own;
    }

    const auto signalled = std::chrono::steady_clock::now();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(std::chrono::seconds(2)), 0) << host.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    // The second word is written by the module's destructor, so the host took the module down in
    // order instead of dying from the signal.
    EXPECT_EQ(ReadFile(record), "started\ndestroyed\n");
    // The socket file must be gone after an orderly stop.
    EXPECT_NE(::access((app + "/run/ipc.sock").c_str(), F_OK), 0);
    EXPECT_NE(ReadFile(app + "/log/network.log").find("tarvo-host running"), std::string::npos);
    EXPECT_EQ(host.Stderr(), "");
}

TEST(TarvoHost, AppliesAnAgentConfigWrittenWhileItStarts) {
    TempDir dir;
    const std::string app = dir.file("app");
    ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config", ""));
    // The module's Start writes it: after the host's first read, before its watch.
    HostProcess host(dir, {"--app-dir", app, "--module", kFakeModule},
                     {"TARVO_FAKE_MODULE_AGENT_CONFIG=queue_size_ratio=2\n"});
    ASSERT_TRUE(host.Started());
    tarvo_test::IpcTestClient agent;
    ASSERT_TRUE(WaitFor([&] { return agent.Connect(app + "/run/ipc.sock", "agent"); }))
        << host.Stderr();
    std::string size;
    EXPECT_TRUE(WaitFor([&] {
        IpcFrame answer;
        if (agent.Send("T_MSG_FAKE_QUEUE", "?") && agent.Read(answer, 200) &&
            answer.type == "T_MSG_FAKE_QUEUE") {
            size = answer.data;
        }
        return size == "8000";
    })) << "queue size "
        << size;
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(std::chrono::seconds(2)), 0) << host.Stderr();
}

// Each case breaks one thing about the start. The host has to exit by itself with a code from 1 to
// 127 and print a single line on stderr, which for some cases must also contain a given text.
TEST(TarvoHost, EveryStartFailureExitsNonZeroWithOneLine) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Passed on as TARVO_FAKE_MODULE_FAIL, which names the step at which the fake module gives
        // up.
        std::string fail;
        std::string says = "";
    };
    TempDir dir;
    const std::string app = dir.file("app");
    ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config", ""));
    const std::string blocked = dir.file("blocked");
    ASSERT_TRUE(tarvo_test::WriteFile(blocked + "/run/ipc.sock", "a file, not a socket"));
    // With this mode the directory passes the check for group and others, so the start gets as far
    // as the socket.
    ASSERT_EQ(::chmod((blocked + "/run").c_str(), 0700), 0);
    // Directories the host must own alone: each app dir has one that is not.
    const auto appWith = [&](const std::string& name, const std::string& sub, mode_t mode) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(tarvo_test::WriteFile(path + "/conf/network_config", ""));
        EXPECT_EQ(::mkdir((path + sub).c_str(), 0700), 0);
        // The umask takes bits away from the mode given to mkdir, so the exact one, such as 0777,
        // needs a chmod.
        EXPECT_EQ(::chmod((path + sub).c_str(), mode), 0);
        return path;
    };
    const std::string openLog = appWith("open_log", "/log", 0777);
    const std::string groupRun = appWith("group_run", "/run", 0770);
    const std::string foreignLog = appWith("foreign_log", "/log", 0700);
    // Giving a directory to another user takes root, so the case for a foreign owner is prepared
    // and run only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        EXPECT_EQ(::chown((foreignLog + "/log").c_str(), 65534, 65534), 0);
    }
    const std::string linkedLog = dir.file("linked_log");
    ASSERT_TRUE(tarvo_test::WriteFile(linkedLog + "/conf/network_config", ""));
    // The link leads to a real directory that the test owns, so the refusal has to come from
    // looking at the link itself, not at its target.
    ASSERT_EQ(::symlink(dir.path().c_str(), (linkedLog + "/log").c_str()), 0);
    std::vector<Case> cases = {
        {"missing module", {"--app-dir", app, "--module", dir.file("nope.so")}, ""},
        {"module without entry",
         {"--app-dir", app, "--module", kBin + "/libtest_singleton_plugin.so"},
         ""},
        {"init returns 0", {"--app-dir", app, "--module", kFakeModule}, "init"},
        {"start false", {"--app-dir", app, "--module", kFakeModule}, "start"},
        {"socket path taken",
         {"--app-dir", blocked, "--module", kFakeModule},
         "",
         "cannot serve local IPC on " + blocked + "/run/ipc.sock"},
        {"no app dir", {"--module", kFakeModule}, ""},
        {"app dir missing", {"--app-dir", dir.file("absent"), "--module", kFakeModule}, ""},
        {"bad log level", {"--app-dir", app, "--log-level", "9"}, ""},
        {"unknown option", {"--app-dir", app, "--daemon"}, ""},
        {"log dir writable by others",
         {"--app-dir", openLog, "--module", kFakeModule},
         "",
         openLog + "/log is writable by group or others (mode 0777)"},
        {"run dir writable by the group",
         {"--app-dir", groupRun, "--module", kFakeModule},
         "",
         groupRun + "/run is writable by group or others (mode 0770)"},
        {"log dir is a symlink",
         {"--app-dir", linkedLog, "--module", kFakeModule},
         "",
         linkedLog + "/log is not a directory"},
    };
    if (root) {
        cases.push_back({"log dir of another uid",
                         {"--app-dir", foreignLog, "--module", kFakeModule},
                         "",
                         foreignLog + "/log is owned by uid 65534, not by uid 0"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, so that the stderr read below holds this run's output
        // alone.
        TempDir run;
        HostProcess host(run, c.args, {"TARVO_FAKE_MODULE_FAIL=" + c.fail});
        ASSERT_TRUE(host.Started());
        const int code = host.WaitExit(std::chrono::seconds(10));
        // A host that is still running after 10 s gives -1 and fails here too.
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 128); // an exit, not a crash
        const std::string err = host.Stderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Searching backwards from position 0 can match only there, so this tests how the text
        // begins.
        EXPECT_EQ(err.rfind("tarvo-host: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // A refused directory got no log written into it.
    EXPECT_NE(::access((openLog + "/log/network.log").c_str(), F_OK), 0);
    // This is where the log would have landed had the host followed the symlink.
    EXPECT_NE(::access(dir.file("network.log").c_str(), F_OK), 0);
}

// With --foreground the log lines of the start also go to stderr, and the reason for the failure
// has to come after them as the last line.
TEST(TarvoHost, ForegroundMirrorsStartUpLinesAndEndsWithTheFailure) {
    struct Case {
        const char* what;
        std::vector<std::string> moduleArgs;
        std::vector<std::string> startUpLines;
        // The beginning of the last line, not all of it: one case goes on with the socket path.
        std::string last;
    };
    // The real module reads its configuration before the host finds its IPC
    // socket path taken (its first connect runs on a thread of its own).
    const Case cases[] = {
        {"fake module, start false",
         {"--module", kFakeModule},
         {"] Host:", "tarvo-host starting, app dir "},
         "tarvo-host: the module did not start"},
        {"real module, ipc path taken",
         {},
         {"tarvo-host starting, app dir ", "t_srv_port 1,", "there is no cache"},
         "tarvo-host: cannot serve local IPC on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string app = dir.file("app");
        ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config",
                                          "t_srv_domain=127.0.0.1\nt_srv_port=1\nverify_uuid=0\n"));
        // The socket path is blocked in both cases, yet the first must report the module: starting
        // it comes before serving the socket.
        ASSERT_TRUE(tarvo_test::WriteFile(app + "/run/ipc.sock", "a file, not a socket"));
        ASSERT_EQ(::chmod((app + "/run").c_str(), 0700), 0);
        std::vector<std::string> args = {"--app-dir", app, "--foreground"};
        args.insert(args.end(), c.moduleArgs.begin(), c.moduleArgs.end());
        HostProcess host(dir, args, {"TARVO_FAKE_MODULE_FAIL=start"});
        ASSERT_TRUE(host.Started());
        EXPECT_EQ(host.WaitExit(std::chrono::seconds(10)), 1);
        const std::string err = host.Stderr();
        for (const std::string& line : c.startUpLines) {
            EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
        }
        ASSERT_FALSE(err.empty());
        // Starts the search before the final newline to find the one that ends the line before.
        // For "a\nb\n" it starts at 2, finds 1 and gives 2, where "b" begins. With a single line
        // nothing is found, and npos + 1 wraps to 0.
        const std::size_t lastStart = err.rfind('\n', err.size() - 2) + 1;
        // The last place where the message occurs must be the start of the last line, so nothing
        // may follow it on a line of its own.
        EXPECT_EQ(err.rfind(c.last), lastStart) << err;
    }
}

TEST(TarvoHost, ASecondHostOnTheSameDirectoryStopsBeforeLoadingTheModule) {
    TempDir dir;
    const std::string app = dir.file("app");
    ASSERT_TRUE(tarvo_test::WriteFile(app + "/conf/network_config", ""));
    const std::string record = dir.file("module.log");
    HostProcess first(dir, {"--app-dir", app, "--module", kFakeModule},
                      {"TARVO_FAKE_MODULE_LOG=" + record});
    ASSERT_TRUE(first.Started());
    tarvo_test::IpcTestClient agent;
    // Once the first host serves clients it surely holds the directory, so the second cannot win a
    // race for it.
    ASSERT_TRUE(WaitFor([&] { return agent.Connect(app + "/run/ipc.sock", "agent"); }))
        << first.Stderr();

    // Only the output files need another directory; the application directory is the shared one.
    TempDir other;
    HostProcess second(other, {"--app-dir", app, "--module", kFakeModule, "--foreground"},
                       {"TARVO_FAKE_MODULE_LOG=" + record});
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
    // Cuts from the last message to the end, as --foreground may have put log lines before it. The
    // message has to name the process that is in the way.
    EXPECT_EQ(second.Stderr().substr(second.Stderr().rfind("tarvo-host: ")),
              "tarvo-host: another tarvo-host, pid " + std::to_string(first.Pid()) +
                  ", is running with --app-dir " + app + "\n");
    EXPECT_EQ(ReadFile(record), "started\n"); // the second never loaded the module
    const std::string log = ReadFile(app + "/log/network.log");
    // The first and the last find are at the same place, so the second host did not write its
    // start line into the first one's log.
    EXPECT_EQ(log.find("tarvo-host starting"), log.rfind("tarvo-host starting"));
    // The connection from before still works, so the refused start did not disturb the running
    // host.
    ASSERT_TRUE(agent.Send("T_MSG_ECHO", "still served")) << agent.LastError();

    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(std::chrono::seconds(5)), 0);
}

// Help needs no application directory and counts as success, with the usage on stdout.
TEST(TarvoHost, HelpPrintsUsage) {
    TempDir dir;
    HostProcess host(dir, {"--help"});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.WaitExit(std::chrono::seconds(10)), 0);
    EXPECT_NE(host.Stdout().find("--app-dir DIR"), std::string::npos);
}

} // namespace
