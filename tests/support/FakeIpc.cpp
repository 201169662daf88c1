/*
 * Stands in for the IPC service by storing what it is given and reporting success to every call.
 * Registrations overwrite the stored values, while sent messages collect in a list until TakeSent
 * empties it. All of this state is read and written under one mutex, and the getters return
 * copies.
 */
#include "support/FakeIpc.h"

#include "host/IpcClientPriIntf.h"

namespace tarvo_test {

std::ostream& operator<<(std::ostream& os, const SentIpcMsg& m) {
    return os << "{" << m.sender << ", " << m.type << ", " << m.data << "}";
}

bool FakeIpc::RegVirtualClient(CIpcClientPriIntf* client) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_registered = client;
        m_registeredName = client->m_clientInfo.strClientName;
        m_registeredType = client->m_clientInfo.nClientType;
    }
    // Called after the lock is released, so a handler can use getters such as Registered without
    // locking the same mutex twice.
    if (onCall) {
        onCall("RegVirtualClient:" + client->m_clientInfo.strClientName, false);
    }
    return true;
}

bool FakeIpc::UnRegVirtualClient(CIpcClientPriIntf* client) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Another client's unregistration leaves the current one in place. Name and type stay
        // readable even after a match.
        if (m_registered == client) {
            m_registered = nullptr;
        }
    }
    if (onCall) {
        onCall("UnRegVirtualClient:" + client->m_clientInfo.strClientName, true);
    }
    return true;
}

bool FakeIpc::RegClientMsg(CIpcClientPriIntf*, const std::set<std::string>& types,
                           const std::set<std::string>& names, bool a, bool b) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_types = types;
        m_names = names;
        // One flag stands for both: it is true only if `a` and `b` were both set.
        m_flags = a && b;
    }
    if (onCall) {
        onCall("RegClientMsg", false);
    }
    return true;
}

bool FakeIpc::SendIpcMsg(const std::string& sender, const std::string& type,
                         const std::string& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back({sender, type, data});
    return true;
}

std::vector<SentIpcMsg> FakeIpc::Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

std::vector<SentIpcMsg> FakeIpc::TakeSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SentIpcMsg> sent;
    // Swapping under the lock hands over each message once; one sent meanwhile lands in the next
    // batch.
    sent.swap(m_sent);
    return sent;
}

CIpcClientPriIntf* FakeIpc::Registered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registered;
}

std::string FakeIpc::RegisteredName() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registeredName;
}

int FakeIpc::RegisteredType() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registeredType;
}

std::set<std::string> FakeIpc::RegisteredTypes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_types;
}

std::set<std::string> FakeIpc::RegisteredNames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names;
}

bool FakeIpc::RegisteredFlags() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flags;
}

} // namespace tarvo_test
