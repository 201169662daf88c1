#include "session/IpcTool.h"

#include <atomic>

#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "host/Ipc.h"
#include "olm/LogMessage.h"
#include "protocol/Wire.h"

namespace {
const char* const kLogSource = "IpcTool";
// The last status told to local clients; starts true, so the first disconnected
// tick reports the change. Touched only from the timer context.
std::atomic<bool> s_bLastNetworkStatus{true};
} // namespace

void CIpcTool::NotifyNetworkStatus(const std::string& clientName, bool connected, bool force) {
    if (CSingleton<CIpc>::GetInstance() == nullptr) {
        return;
    }
    const bool last = s_bLastNetworkStatus.load();
    if (!force && connected == last) {
        return;
    }
    if (connected != last) {
        OLM_LOG(4, kLogSource, "network change to %d", connected ? 1 : 0);
    }
    SendMsgToIpcClient(clientName, CWire::kNetworkNotifyType, CreateNotifyMsg(connected));
    s_bLastNetworkStatus = connected;
}

std::string CIpcTool::CreateNotifyMsg(bool connected) {
    return connected ? "{\"network_connect\": 1}" : "{\"network_connect\": 0}";
}

void CIpcTool::SendMsgToIpcClient(const std::string& clientName, const std::string& type,
                                  const std::string& data) {
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->SendIpcMsg(clientName, type, data);
    }
}

bool CIpcTool::SerializeIpcMsg(const std::string& type, const std::string& data, std::string& out) {
    // On failure out keeps its former content.
    if (type.empty() || data.empty()) {
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String(type.c_str(), static_cast<rapidjson::SizeType>(type.size()));
    writer.Key("data");
    // The payload is written as an escaped string, not as a nested object: {"a":1} becomes
    // "data":"{\"a\":1}".
    writer.String(data.c_str(), static_cast<rapidjson::SizeType>(data.size()));
    writer.EndObject();
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

void CIpcTool::ResetForTest() {
    s_bLastNetworkStatus = true;
}
