// The status record the module fills, and the host serving it on its IPC socket.
#include "host/SessionStatus.h"

#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/IpcClient.h"
#include "support/WaitFor.h"

namespace {

TEST(SessionStatus, StateChangesKeepTheirSinceAndCountReconnects) {
    CSessionStatus status;
    status.SetConnecting(100);
    status.SetConnected("tcp.example.invalid", 8443, "127.0.0.1");
    status.SetLoggedIn(105);
    status.SetLoggedIn(3705); // the periodic login: same state, new login time
    CSessionStatus::stSnapshot s = status.Snapshot();
    EXPECT_EQ(s.state, CSessionStatus::STATE_LOGGED_IN);
    EXPECT_EQ(s.since, 105);
    EXPECT_EQ(s.lastLogin, 3705);
    EXPECT_EQ(s.reconnects, 0u);

    status.SetDisconnected(4000, "closed by the server", 4062);
    status.SetConnecting(4062);
    status.SetConnectFailed(4062, "connect to tcp.example.invalid:8443 failed: Connection refused",
                            4124);
    s = status.Snapshot();
    EXPECT_EQ(s.state, CSessionStatus::STATE_DISCONNECTED);
    EXPECT_EQ(s.since, 4062);
    EXPECT_EQ(s.reconnects, 1u) << "a failed attempt is not a second loss";
    EXPECT_EQ(s.nextAttempt, 4124);
    EXPECT_EQ(s.lastError, "connect to tcp.example.invalid:8443 failed: Connection refused");

    // A further failure while disconnected keeps the time the session went down
    // and moves the next attempt; both reach the text and the JSON.
    status.SetConnectFailed(4124, "connect to tcp.example.invalid:8443 failed: timed out", 4186);
    s = status.Snapshot();
    EXPECT_EQ(s.since, 4062);
    EXPECT_EQ(s.nextAttempt, 4186);
    EXPECT_EQ(s.lastError, "connect to tcp.example.invalid:8443 failed: timed out");
    const std::string text = CSessionStatus::ToText(s, {});
    EXPECT_NE(text.find("since: 1970-01-01T01:07:42Z\n"), std::string::npos) << text;
    EXPECT_NE(text.find("next attempt: 1970-01-01T01:09:46Z\n"), std::string::npos) << text;
    rapidjson::Document doc;
    doc.Parse(CSessionStatus::ToJson(s, {}).c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(doc["since"].GetInt64(), 4062);
    EXPECT_EQ(doc["next_attempt"].GetInt64(), 4186);

    // The next attempt is cleared once it starts.
    status.SetConnecting(4186);
    EXPECT_EQ(status.Snapshot().nextAttempt, 0);
}

// The metrics file follows these calls: a change of state or a login, and
// nothing else, and none once the listener is removed.
TEST(SessionStatus, EachChangeOfStateOrLoginIsToldToTheListener) {
    CSessionStatus status;
    int told = 0;
    status.SetChangeListener([&told] { ++told; });
    status.SetConnecting(100);
    status.SetConnected("tcp.example.invalid", 8443, "127.0.0.1");
    status.SetConnecting(101);
    EXPECT_EQ(told, 1);
    status.SetLoggedIn(105);
    status.SetLoggedIn(3705);
    EXPECT_EQ(told, 3);
    status.SetDisconnected(4000, "closed by the server", 0);
    status.SetDisconnected(4001, "closed by the server", 4062); // the announced attempt
    status.SetQueue(0, 1, 10);
    EXPECT_EQ(told, 4);
    status.SetConnecting(4062);
    status.SetConnectFailed(4062, "connect failed", 4124);
    status.SetConnectFailed(4063, "connect failed", 4124);
    EXPECT_EQ(told, 6);
    status.SetChangeListener({});
    status.SetConnecting(5000);
    EXPECT_EQ(told, 6);
}

TEST(SessionStatus, HealthCountersAddUpAndOthersAreIgnored) {
    CSessionStatus status;
    status.AddHealthCounters({{"network_tx_drop", "3"},
                              {"network_send_buff_size", "2048"},
                              {"tcp_heartbeat_timeout", "1"},
                              {"network_rx_err", "x"}});
    status.AddHealthCounters({{"network_send_msg_fail", "4"}, {"network_tx_overflow", "2"}});
    status.AddHealthCounters({{"network_send_msg_fail", "2"}, {"tcp_heartbeat_timeout", "1"}});
    CSessionStatus::stSnapshot s = status.Snapshot();
    EXPECT_EQ(s.totals.at("send_failed"), 6u);
    EXPECT_EQ(s.totals.at("silent_server"), 2u);
    EXPECT_EQ(s.totals.at("read_failed"), 0u);
    status.AddHealthCounters({{"network_rx_err", "5"}});
    s = status.Snapshot();
    EXPECT_EQ(s.totals.at("read_failed"), 5u);
    EXPECT_EQ(s.totals.at("send_failed"), 6u);
    EXPECT_EQ(s.totals.at("silent_server"), 2u);
    EXPECT_EQ(s.totals.size(), 3u) << "drops come from the buffer's counts, not from these";
}

TEST(SessionStatus, TextAndJsonCarryEveryFact) {
    CSessionStatus status;
    status.SetConnected("tcp.example.invalid", 8443, "127.0.0.1");
    status.SetLoggedIn(1798000000);
    status.SetQueue(2, 3, 120);
    uint64_t dropped[CSessionStatus::kDropReasons] = {};
    status.SetCounts(0, 1, dropped);
    dropped[CSessionStatus::DROP_OVERSIZE] = 2;
    dropped[CSessionStatus::DROP_DISCONNECT] = 7;
    status.SetCounts(2, 1, dropped);
    status.SetCounts(9, 5, dropped); // no such priority
    status.SetCounts(5, 5, dropped); // the first priority past the last
    status.SetQueue(5, 8, 800);
    status.SetQueue(4, 1, 40);
    status.AddHealthCounters({{"network_send_msg_fail", "4"}});
    CSessionStatus::stSnapshot s = status.Snapshot();
    s.machineUuid = "uuid-1";

    const std::string text = CSessionStatus::ToText(s, {"agent_one", "bad\nname"});
    for (const char* line :
         {"state: logged in\n", "since: 2026-12-23T04:26:40Z\n",
          "server: tcp.example.invalid:8443 (127.0.0.1)\n", "machine uuid: uuid-1\n",
          "queue messages: 0=0 1=0 2=3 3=0 4=1\n", "queue bytes: 0=0 1=0 2=120 3=0 4=40\n",
          "sent: 0=1 1=0 2=1 3=0 4=0\n", "refused oversize: 0=0 1=0 2=2 3=0 4=0\n",
          "refused full: 0=0 1=0 2=0 3=0 4=0\n", "refused empty: 0=0 1=0 2=0 3=0 4=0\n",
          "dropped evicted: 0=0 1=0 2=0 3=0 4=0\n", "dropped disconnect: 0=0 1=0 2=7 3=0 4=0\n",
          "send failed: 4\n", "read failed: 0\n", "silent server: 0\n",
          "local clients: 2 (\"agent_one\", \"bad\\x0aname\")\n", "last error: none\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("next attempt"), std::string::npos) << "only while disconnected";

    rapidjson::Document doc;
    doc.Parse(CSessionStatus::ToJson(s, {"agent_one", "bad\nname"}).c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ(doc["state"].GetString(), "logged in");
    EXPECT_EQ(doc["port"].GetInt(), 8443);
    EXPECT_EQ(doc["queue_bytes"][2].GetInt(), 120);
    EXPECT_EQ(doc["refused"]["oversize"][2].GetInt(), 2);
    EXPECT_EQ(doc["dropped"]["disconnect"][2].GetInt(), 7);
    EXPECT_FALSE(doc["dropped"].HasMember("oversize")) << "a refusal is not among the drops";
    EXPECT_EQ(doc["send_failed"].GetInt(), 4);
    EXPECT_EQ(doc["local_clients"].GetInt(), 2);
    EXPECT_STREQ(doc["local_client_names"][1].GetString(), "bad\nname");
    EXPECT_STREQ(doc["machine_uuid"].GetString(), "uuid-1");
}

// The host answers a status request before any hello, so asking never shows up
// as a local client coming and going.
TEST(SessionStatus, TheIpcServiceAnswersWithoutAHello) {
    tarvo_test::TempDir dir;
    const std::string socket = dir.file("ipc.sock");
    CIpc ipc;
    ASSERT_TRUE(ipc.StartServer(socket));
    CSingleton<CSessionStatus>::SetInstanceForTest(new CSessionStatus);
    // The service finds the status through the singleton, so the instance has to be in place
    // before the first query.
    CSingleton<CSessionStatus>::GetInstance()->SetLoggedIn(1798000000);

    // This client does say hello and stays connected during the loop, so it is the one client that
    // the reports may list.
    CIpcClient named;
    ASSERT_TRUE(named.Connect(socket, "agent_one", 2000));
    for (bool json : {false, true}) {
        CIpcClient client;
        std::string state, report, error;
        // ConnectSocket only opens the connection, without giving a name. If the asking client
        // were counted, the report below would say 2 instead of 1.
        ASSERT_TRUE(client.ConnectSocket(socket, &error)) << error;
        ASSERT_TRUE(client.QueryStatus(json, state, report, 2000, &error)) << error;
        EXPECT_EQ(state, "logged in");
        EXPECT_NE(report.find(json ? "\"local_client_names\":[\"agent_one\"]"
                                   : "local clients: 1 (\"agent_one\")\n"),
                  std::string::npos)
            << report;
    }
    // Without a status object the host still answers, with the state "disconnected" and an error
    // text that tells why.
    CSingleton<CSessionStatus>::SetInstanceForTest(nullptr);
    CIpcClient client;
    std::string state, report;
    ASSERT_TRUE(client.ConnectSocket(socket));
    ASSERT_TRUE(client.QueryStatus(false, state, report, 2000));
    EXPECT_EQ(state, "disconnected");
    EXPECT_NE(report.find("last error: no network module"), std::string::npos) << report;
    ipc.StopServer();
}

} // namespace
