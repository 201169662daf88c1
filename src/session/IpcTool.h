#pragma once

#include <string>

// Tells local clients whether the server connection is up, over the host's IPC
// service. Stateless but for the last status told.
class CIpcTool {
  public:
    // Without force nothing is sent unless the status changed.
    static void NotifyNetworkStatus(const std::string& clientName, bool connected, bool force);
    static std::string CreateNotifyMsg(bool connected);
    static void SendMsgToIpcClient(const std::string& clientName, const std::string& type,
                                   const std::string& data);
    static bool SerializeIpcMsg(const std::string& type, const std::string& data, std::string& out);
    static void ResetForTest();
};
