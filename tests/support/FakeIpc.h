#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/Ipc.h"

namespace tarvo_test {

// A message the module handed to the IPC service for local clients.
struct SentIpcMsg {
    std::string sender, type, data;
    bool operator==(const SentIpcMsg& o) const {
        return sender == o.sender && type == o.type && data == o.data;
    }
};
std::ostream& operator<<(std::ostream& os, const SentIpcMsg& m);

// The host's IPC service as the module uses it: accepts every registration,
// remembers the last one and records what is sent. Thread-safe. `onCall`, when
// set, hears each registration call by name ("RegVirtualClient:<client name>",
// "UnRegVirtualClient:<client name>", "RegClientMsg"), for tests of call order.
class FakeIpc : public CIpc {
  public:
    std::function<void(const std::string& call, bool release)> onCall;

    bool RegVirtualClient(CIpcClientPriIntf* client) override;
    bool UnRegVirtualClient(CIpcClientPriIntf* client) override;
    bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                      const std::set<std::string>& names, bool a, bool b) override;
    bool SendIpcMsg(const std::string& sender, const std::string& type,
                    const std::string& data) override;

    std::vector<SentIpcMsg> Sent();
    std::vector<SentIpcMsg> TakeSent();
    // The registered virtual client (null after it unregistered), its name and type.
    CIpcClientPriIntf* Registered();
    std::string RegisteredName();
    int RegisteredType();
    // What the last RegClientMsg asked for, and whether both its flags were set.
    std::set<std::string> RegisteredTypes();
    std::set<std::string> RegisteredNames();
    bool RegisteredFlags();

  private:
    std::mutex m_mutex;
    std::vector<SentIpcMsg> m_sent;            // guarded by m_mutex
    CIpcClientPriIntf* m_registered = nullptr; // guarded by m_mutex
    std::string m_registeredName;              // guarded by m_mutex
    int m_registeredType = 0;                  // guarded by m_mutex
    std::set<std::string> m_types, m_names;    // guarded by m_mutex
    bool m_flags = false;                      // guarded by m_mutex
};

} // namespace tarvo_test
