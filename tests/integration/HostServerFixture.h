#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/AgentHostProcess.h"
#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {

// tarvo-host with the module against tarvo-refserver, both laid out in the
// test's own directory on 127.0.0.1. TearDown stops the host (when it started)
// and the server by their PIDs and expects each to exit cleanly.
class HostServerFixture : public ::testing::Test {
  protected:
    HostServerFixture()
        : m_server(std::make_unique<CRefServerProcess>(m_root.path() + "/server")),
          m_host(std::make_unique<CAgentHostProcess>(m_root.path())) {}

    void TearDown() override {
        if (m_hostStarted) {
            StopHost();
        }
        EXPECT_EQ(m_server->Stop(), 0) << "tarvo-refserver stops cleanly\n" << m_server->Log();
    }

    // Starts the host with `settings` and the server's public key, against the
    // server's port unless the settings name another.
    void StartHost(CAgentHostProcess::stSettings settings) {
        if (settings.nServerPort == 0) {
            settings.nServerPort = m_server->TcpPort();
        }
        settings.strServerPublicKey = m_server->PublicKeyPath();
        m_hostStarted = m_host->Start(settings);
        ASSERT_TRUE(m_hostStarted) << "tarvo-host did not start\n" << m_host->Log();
    }
    void StartServerAndHost(const std::vector<std::string>& serverOptions,
                            const CAgentHostProcess::stSettings& settings) {
        ASSERT_TRUE(m_server->Start(serverOptions)) << m_server->Log();
        StartHost(settings);
    }
    void StopHost() {
        EXPECT_EQ(m_host->Stop(), 0) << "tarvo-host stops cleanly on SIGTERM\n" << m_host->Log();
        m_hostStarted = false;
    }

    // A local client's report; the relay sends it under the type inside the data.
    void SendReport(const std::string& mark) {
        ASSERT_EQ(m_host->IpcSend("e2e_reporter", "T_MSG_E2E_REPORT",
                                  "{\"type\":\"T_MSG_E2E_REPORT\",\"mark\":\"" + mark + "\"}"),
                  0)
            << tarvo_test::ReadFile(m_root.file("send.err"));
    }
    // The server's record of the report `mark`, waiting up to `timeout` for it.
    bool Received(const std::string& mark, stReceived& found,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        return m_server->WaitReceived(
            [&](const stReceived& r) {
                return r.payload.find("\"mark\":\"" + mark + "\"") != std::string::npos;
            },
            found, timeout);
    }
    bool WaitReport(const std::string& mark,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        stReceived found;
        return Received(mark, found, timeout);
    }

    tarvo_test::TempDir m_root;
    std::unique_ptr<CRefServerProcess> m_server;
    std::unique_ptr<CAgentHostProcess> m_host;
    bool m_hostStarted = false;
};

} // namespace tarvo_e2e
