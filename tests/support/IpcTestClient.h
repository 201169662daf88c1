#pragma once

#include <string>

#include "host/IpcClient.h"
#include "host/IpcWire.h"

namespace tarvo_test {

// A local IPC client for tests: CIpcClient with every wait bounded by a few
// seconds, plus the raw access a misbehaving peer needs.
class IpcTestClient {
  public:
    static constexpr int kWaitMs = 5000;

    bool Connect(const std::string& socketPath, const std::string& name);
    // Connects without introducing itself.
    bool ConnectRaw(const std::string& socketPath);
    bool Send(const std::string& type, const std::string& data);
    bool SendObj(const std::string& type, const std::string& data, const std::string& objId,
                 int priority);
    bool Read(IpcFrame& message, int timeoutMs = kWaitMs);
    bool WriteRaw(const std::string& bytes);
    // True when the host closes the connection within the time limit.
    bool WaitClosed(int timeoutMs = kWaitMs);
    void Close() { m_client.Close(); }
    const std::string& LastError() const { return m_error; }
    // The result of the last acknowledged message.
    const std::string& LastResult() const { return m_result; }

  private:
    CIpcClient m_client;
    std::string m_error;
    std::string m_result;
};

} // namespace tarvo_test
