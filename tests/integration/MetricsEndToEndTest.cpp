// The metrics file read by its real consumer: Debian's prometheus-node-exporter
// with only its textfile collector, on 127.0.0.1, scraped over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "olm/UniqueFd.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::ReadFile;
using tarvo_test::WaitFor;

// Runs the agent against a reference server and checks that the metrics it writes can be scraped
// through a separate exporter process. Data goes from the agent to a text file, from there to the
// exporter's textfile collector, and back over a plain socket to the test. The order counts: the
// file must show a live session before the exporter is started, because the scraped values are
// compared with a logged-in state. Two helpers do the network side, one finding a free port and
// one fetching a page.
const char* const kExporter = "/usr/bin/prometheus-node-exporter";

// GET http://127.0.0.1:PORT/PATH with HTTP/1.0; the whole answer, "" on failure.
std::string HttpGet(int port, const std::string& path) {
    olm::CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = tarvo_test::LoopbackAddress(port);
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return "";
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return "";
    }
    std::string answer;
    char buffer[16384];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            return "";
        }
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return n == 0 ? answer : "";
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

// A host for `server` with `agentConfig` as its agent_config.
CAgentHostProcess::stSettings SettingsFor(const CRefServerProcess& server,
                                          const std::string& agentConfig) {
    CAgentHostProcess::stSettings settings;
    settings.nServerPort = server.TcpPort();
    settings.strServerPublicKey = server.PublicKeyPath();
    settings.strAgentConfig = agentConfig;
    return settings;
}

TEST(MetricsEndToEndTest, TheNodeExportersTextfileCollectorReadsOurMetrics) {
    if (::access(kExporter, X_OK) != 0) {
        GTEST_SKIP() << kExporter << " is not installed (scripts/setup installs "
                     << "prometheus-node-exporter)";
    }
    tarvo_test::TempDir root;
    CRefServerProcess server(root.path() + "/server");
    ASSERT_TRUE(server.Start()) << server.Log();
    CAgentHostProcess host(root.path());
    ASSERT_TRUE(host.Start(SettingsFor(server, "machine_name=e2e-host\nmetrics_period=1\n")))
        << host.Log();

    const std::string dir = host.AppDir() + "/metrics";
    const std::string file = dir + "/tarvo.prom";
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(file).find("tarvo_session_up 1\n") != std::string::npos; },
                20s, 50ms))
        << ReadFile(file) << "\n--- host\n"
        << host.NetworkLog();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The exporter's port is picked free just before; a lost race is tried again.
    std::string scraped;
    for (int attempt = 0; attempt < 3 && scraped.empty(); ++attempt) {
        const int port = tarvo_test::FreeLoopbackPort();
        ASSERT_NE(port, 0);
        CChildProcess exporter;
        ASSERT_TRUE(exporter.Start({kExporter, "--collector.disable-defaults",
                                    "--collector.textfile", "--collector.textfile.directory=" + dir,
                                    "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                   root.file("exporter.out"), root.file("exporter.err")));
        WaitFor(
            [&] {
                scraped = HttpGet(port, "/metrics");
                return !scraped.empty() || !exporter.Running();
            },
            10s, 50ms);
        exporter.Stop();
    }
    ASSERT_FALSE(scraped.empty()) << ReadFile(root.file("exporter.err"));
    for (const std::string& expected :
         {std::string("\nnode_textfile_scrape_error 0\n"), std::string("\ntarvo_session_up 1\n"),
          std::string("# TYPE tarvo_messages_sent_total counter\n"),
          std::string("\ntarvo_session_state{state=\"logged_in\"} 1\n"),
          // present, whatever is queued at the moment of the scrape
          std::string("\ntarvo_queue_bytes{priority=\"0\"} "),
          std::string("\ntarvo_local_clients 0\n")}) {
        EXPECT_NE(scraped.find(expected), std::string::npos) << expected << "\n" << scraped;
    }
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

// The file follows the session's changes at once, not only every
// metrics_period (here an hour): the login, then the loss when the server goes.
TEST(MetricsEndToEndTest, TheFileFollowsEachChangeOfTheSession) {
    tarvo_test::TempDir root;
    CRefServerProcess server(root.path() + "/server");
    ASSERT_TRUE(server.Start()) << server.Log();
    CAgentHostProcess host(root.path());
    ASSERT_TRUE(host.Start(SettingsFor(server, "machine_name=e2e-host\nmetrics_period=3600\n")))
        << host.Log();

    const std::string file = host.AppDir() + "/metrics/tarvo.prom";
    const auto has = [&file](const char* line) {
        return ReadFile(file).find(line) != std::string::npos;
    };
    EXPECT_TRUE(WaitFor([&] { return has("\ntarvo_session_up 1\n"); }, 20s, 50ms))
        << ReadFile(file) << "\n--- host\n"
        << host.NetworkLog();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(WaitFor(
        [&] { return has("\ntarvo_session_up 0\n") && has("\ntarvo_reconnects_total 1\n"); }, 20s,
        50ms))
        << ReadFile(file) << "\n--- host\n"
        << host.NetworkLog();
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
} // namespace tarvo_e2e
