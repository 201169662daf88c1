// tarvo-host with the module against tarvo-refserver: plugin and pod heartbeats
// sent by `tarvo-ipc` leave merged, the daily statistics report leaves when due,
// and the host's health line shows the session's counters. The agent_config test
// setting report_period_ms=2000 shortens the minute of the merges, the
// statistics check and the health line to two seconds; stat_report_now=1 makes
// the first statistics report due at start.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/AgentHostProcess.h"
#include "integration/HostServerFixture.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using tarvo_test::WaitFor;

// Used both for the host's setting and for the smallest gap expected between merged messages, so
// the two cannot drift apart.
constexpr int kPeriodMs = 2000;

Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The parser's verdict is not passed on; unreadable text shows up as failed expectations on
    // the returned value.
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

class HeartbeatEndToEndTest : public HostServerFixture {
  protected:
    void StartBoth(const std::vector<std::string>& serverOptions) {
        CAgentHostProcess::stSettings settings;
        settings.strAgentConfig = "machine_name=e2e-host\n"
                                  "report_period_ms=" +
                                  std::to_string(kPeriodMs) +
                                  "\n"
                                  "stat_report_now=1\n"
                                  "vexa_agent_name=VexaAgent\n"
                                  "python_loader_version=3.2\n"
                                  "self_guard_version=7.1\n"
                                  "self_guard_enable=1\n";
        StartServerAndHost(serverOptions, settings);
    }

    std::vector<Json::Value> ReceivedOf(const std::string& type) {
        std::vector<Json::Value> out;
        // A snapshot in the order of the server's list. Messages that arrive later are seen by a
        // new call only, which is why waiting code calls this again at each poll.
        for (const stReceived& r : m_server->Received()) {
            if (r.type == type) {
                out.push_back(Parse(r.payload));
            }
        }
        return out;
    }
};

TEST_F(HeartbeatEndToEndTest, HeartbeatsLeaveMergedAndTheStatisticsReportWhenDue) {
    StartBoth({});
    stReceived found;
    // Waiting for this message first makes sure that the host's messages reach the server before
    // any heartbeat is sent.
    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_OS_VERSION", found, 20s)) << m_host->NetworkLog();

    // A Vexa sender's heartbeats are merged all the same.
    ASSERT_EQ(m_host->IpcSend("VexaPlugin", "T_MSG_PLUGIN_HEART_E2E",
                              R"({"data":{"data":{"pluginName":"e2e","state":"running"}}})"),
              0);
    ASSERT_EQ(m_host->IpcSend("pod_reporter", "T_MSG_PLUGIN_POD_HEART_E2E",
                              R"({"pluginName":"podscan","pods":[{"obj_id":"pod-e2e"}]})"),
              0);

    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_OBJECT_HEARTS", found, 15s));
    // The merge turns the structure round. The sender named one plugin with a list of pods; here
    // each pod carries its plugins, so "podscan" is found under pods[0].data.plugins[0].
    const Json::Value objects = Parse(found.payload);
    ASSERT_EQ(objects["pods"].size(), 1u) << found.payload;
    EXPECT_EQ(objects["pods"][0]["obj_id"], "pod-e2e");
    EXPECT_EQ(objects["pods"][0]["data"]["plugins"][0]["pluginName"], "podscan");

    // The type alone would not do: a merged message may have left before the sent heartbeat was
    // taken in, so the wait goes on until one contains "e2e".
    ASSERT_TRUE(m_server->WaitReceived(
        [](const stReceived& r) {
            return r.type == "T_MSG_PLUGIN_HEARTS" &&
                   r.payload.find("\"e2e\"") != std::string::npos;
        },
        found, 15s));
    std::vector<std::string> names;
    // Copied into a named value because Parse returns a temporary, which would be gone while the
    // loop still ran over a part of it.
    const Json::Value plugins = Parse(found.payload)["plugins"];
    for (const Json::Value& entry : plugins) {
        names.push_back(entry["pluginName"].asString());
    }
    // The order is checked along with the content. The test sent "e2e" alone; the other two
    // entries are added on the host's side, and VexaAgent is the name given in agent_config.
    EXPECT_EQ(names, (std::vector<std::string>{"e2e", "VexaAgent", "zavoruduzez"}))
        << found.payload;
    EXPECT_TRUE(ReceivedOf("T_MSG_SUBPROCESS").empty()) << "no heartbeat relayed as it is";

    // Merged messages follow each other no closer than the period less a second.
    ASSERT_TRUE(WaitFor([&] { return ReceivedOf("T_MSG_PLUGIN_HEARTS").size() >= 3; }, 20s));
    const std::vector<Json::Value> merged = ReceivedOf("T_MSG_PLUGIN_HEARTS");
    // Starts at 2, so the gap between the first two messages is not judged. Three messages, as
    // waited for above, give one pair to compare, (1, 2).
    for (std::size_t i = 2; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i]["index"].asUInt(), merged[i - 1]["index"].asUInt() + 1);
        // With a period of 2000 this asks for a distance of at least 1000.
        EXPECT_GE(merged[i]["last_send_time"].asUInt() - merged[i - 1]["last_send_time"].asUInt(),
                  static_cast<unsigned>(kPeriodMs - 1000));
    }

    ASSERT_TRUE(m_server->WaitReceivedType("T_MSG_MSG_STAT_INFO", found, 15s));
    std::vector<std::string> keys;
    const Json::Value report = Parse(found.payload);
    for (const Json::Value& entry : report) {
        keys.push_back(entry["msg_type"].asString());
    }
    // Compares the complete list, so a missing, additional or reordered message type fails the
    // test.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"BIN_INFO", "FILE_EVENT", "NETSTAT", "PROC", "WARN"}));
}

TEST_F(HeartbeatEndToEndTest, TheHealthLineShowsTheCountersAfterAForcedDisconnect) {
    // Every connection receives a frame header beyond the frame limit: the module
    // drops the connection as a read failure.
    StartBoth({"--fault", "oversize-frame"});
    ASSERT_TRUE(WaitFor(
        [&] {
            // Read anew at each poll, as the host keeps writing. Both texts have to be there
            // before the wait ends: the health line itself and the counter for read errors, which
            // the oversized frame brings about.
            const std::string log = m_host->NetworkLog();
            return log.find("health counters: {") != std::string::npos &&
                   log.find("network_rx_err=") != std::string::npos;
        },
        20s))
        << m_host->NetworkLog();
    // A fresh copy, because the one inside the wait is local to its lambda. The log may have grown
    // since, but what was found there is still in it.
    const std::string log = m_host->NetworkLog();
    EXPECT_NE(log.find("NetWork==>SendListCountSize:"), std::string::npos);
    EXPECT_NE(log.find("NetWork==>BuffEventRecvBuffSize:"), std::string::npos);
    EXPECT_NE(log.find("NetWork==>RecvList size:"), std::string::npos);
}

} // namespace
} // namespace tarvo_e2e
