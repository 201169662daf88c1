#include "host/MetricsFile.h"

#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/WaitFor.h"

namespace {

CSessionStatus::stSnapshot Sample() {
    CSessionStatus status;
    status.SetConnected("tcp.example.invalid", 8443, "127.0.0.1");
    status.SetLoggedIn(1798000000);
    status.SetQueue(4, 2, 300);
    uint64_t dropped[CSessionStatus::kDropReasons] = {};
    status.SetCounts(0, 1, dropped);
    dropped[CSessionStatus::DROP_DISCONNECT] = 5;
    dropped[CSessionStatus::DROP_EMPTY] = 1;
    status.SetCounts(3, 0, dropped);
    status.AddHealthCounters(
        {{"network_send_msg_fail", "2"}, {"network_rx_err", "3"}, {"tcp_heartbeat_timeout", "4"}});
    return status.Snapshot();
}

// Every sample belongs to a metric announced by HELP and TYPE just before it,
// and every line is one the text format allows.
TEST(MetricsFile, EveryMetricHasHelpAndTypeAndEveryLineParses) {
    const std::string text = CMetricsFile::Render(Sample(), 3, 7);
    std::istringstream lines(text);
    std::string line, helped, typed;
    std::set<std::string> names;
    const std::regex sample(R"(([a-z_]+)(\{[a-z]+="[a-z_0-9]+"(,[a-z]+="[a-z_0-9]+")*\})? [0-9]+)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (line.rfind("# HELP ", 0) == 0) {
            helped = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            typed = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(typed, helped) << line;
            EXPECT_TRUE(names.insert(typed).second) << "announced twice: " << typed;
            const std::string type = line.substr(line.rfind(' ') + 1);
            EXPECT_TRUE(type == "gauge" || type == "counter") << line;
            EXPECT_EQ(type == "counter",
                      typed.size() > 6 && typed.substr(typed.size() - 6) == "_total")
                << line;
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            EXPECT_EQ(m[1].str(), typed) << line;
        }
    }
    for (const char* expected :
         {"tarvo_session_up 1\n", "tarvo_session_state{state=\"logged_in\"} 1\n",
          "tarvo_session_state{state=\"disconnected\"} 0\n",
          "tarvo_last_login_timestamp_seconds 1798000000\n",
          "tarvo_messages_sent_total{priority=\"0\"} 1\n",
          "tarvo_messages_dropped_total{priority=\"3\",reason=\"disconnect\"} 5\n",
          "tarvo_messages_dropped_total{priority=\"3\",reason=\"empty\"} 1\n",
          "tarvo_messages_dropped_total{priority=\"0\",reason=\"oversize\"} 0\n",
          "tarvo_queue_messages{priority=\"4\"} 2\n", "tarvo_queue_bytes{priority=\"4\"} 300\n",
          "tarvo_send_failures_total 2\n", "tarvo_read_failures_total 3\n",
          "tarvo_silent_server_disconnects_total 4\n", "tarvo_reconnects_total 0\n",
          "tarvo_local_clients 3\n", "tarvo_log_write_failures_total 7\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
    }
}

// An empty setting selects the default below the base directory, "off" in either case gives an
// empty path, an absolute path is kept as it is, and a relative one is placed below the base.
TEST(MetricsFile, PathFromTheSetting) {
    struct Case {
        const char* setting;
        const char* path;
    } cases[] = {
        {"", "/app/metrics/tarvo.prom"},
        {"off", ""},
        {"OFF", ""},
        {"/var/lib/prometheus/node-exporter/tarvo.prom",
         "/var/lib/prometheus/node-exporter/tarvo.prom"},
        {"out/m.prom", "/app/out/m.prom"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CMetricsFile::PathFor("/app", c.setting), c.path) << c.setting;
    }
}

TEST(MetricsFile, WriteMakesAReadableDirectoryAndFileWhateverTheUmask) {
    tarvo_test::TempDir dir;
    const mode_t saved = ::umask(077);
    const std::string path = dir.file("metrics/tarvo.prom");
    std::string error;
    ASSERT_TRUE(CMetricsFile::Write(path, "a 1\n", error)) << error;
    ASSERT_TRUE(CMetricsFile::Write(path, "a 2\n", error)) << error;
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("metrics").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(tarvo_test::ReadFile(path), "a 2\n");

    EXPECT_FALSE(CMetricsFile::Write(dir.file("no/such/dir/tarvo.prom"), "a 1\n", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // The file's own write fails with its reason (here: a directory in its place).
    ASSERT_EQ(::mkdir(dir.file("metrics/taken.prom").c_str(), 0755), 0);
    EXPECT_FALSE(CMetricsFile::Write(dir.file("metrics/taken.prom"), "a 1\n", error));
    EXPECT_EQ(error, "cannot write " + dir.file("metrics/taken.prom") + ": Is a directory");
}

} // namespace
