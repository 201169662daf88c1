/*
 * Wraps CIpcClient for tests, passing kWaitMs as the limit for Connect and the sends, and keeping
 * the error and result strings those calls fill in for the test to look at.
 */
#include "support/IpcTestClient.h"

#include <chrono>

#include "support/WaitFor.h"

namespace tarvo_test {

bool IpcTestClient::Connect(const std::string& socketPath, const std::string& name) {
    return m_client.Connect(socketPath, name, kWaitMs, &m_error);
}

bool IpcTestClient::ConnectRaw(const std::string& socketPath) {
    return m_client.ConnectSocket(socketPath, &m_error);
}

bool IpcTestClient::Send(const std::string& type, const std::string& data) {
    return m_client.Send(type, data, kWaitMs, &m_error, &m_result);
}

bool IpcTestClient::SendObj(const std::string& type, const std::string& data,
                            const std::string& objId, int priority) {
    return m_client.SendObj(type, data, objId, priority, kWaitMs, &m_error, &m_result);
}

bool IpcTestClient::Read(IpcFrame& message, int timeoutMs) {
    return m_client.Read(message, timeoutMs);
}

bool IpcTestClient::WriteRaw(const std::string& bytes) {
    return m_client.WriteRaw(bytes, kWaitMs);
}

bool IpcTestClient::WaitClosed(int timeoutMs) {
    return WaitFor(
        [this] {
            IpcFrame ignored;
            // Messages that still arrive are taken and dropped here, so a test that wants them
            // must read them before it waits for the close.
            m_client.Read(ignored, 50);
            return m_client.IsClosed();
        },
        std::chrono::milliseconds(timeoutMs));
}

} // namespace tarvo_test
