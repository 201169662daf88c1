#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/Export.h"
#include "host/IpcClientPriIntf.h"

// The host's local IPC service (CSingleton<CIpc>). Local agent processes connect
// to a Unix socket (see host/IpcWire.h for the framing); the host's own modules
// register virtual clients.
//
// Routing: a virtual client registered with RegClientMsg(client, types, names,
// true, true) receives every message from local clients except those whose type
// is in `types` or whose sender name is in `names`, and receives client events.
// With excludeTypes false the sets select instead: only messages whose type is in
// `types` or whose sender is in `names` are delivered. wantEvents asks for client
// events (kind IPC_EVENT_CLIENT_GONE with the name of a local client that went
// away). Messages of virtual clients never reach other virtual clients.
// SendIpcMsg(name, type, data) delivers to every connected local client with
// `name` as the sender.
//
// Deliveries run on the service's thread with no lock of the service held, so a
// client may call back into the service. UnRegVirtualClient returns only when no
// delivery to that client is running.
class OLM_API CIpc {
  public:
    CIpc();
    virtual ~CIpc();

    virtual bool RegVirtualClient(CIpcClientPriIntf* client);
    virtual bool UnRegVirtualClient(CIpcClientPriIntf* client);
    virtual bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                              const std::set<std::string>& names, bool excludeTypes,
                              bool wantEvents);
    virtual bool SendIpcMsg(const std::string& clientName, const std::string& type,
                            const std::string& data);

    // Serves the Unix socket at `path` (mode 0600; peers whose uid is ours or 0).
    // False when the path is too long, is not a socket, or another server answers on it.
    bool StartServer(const std::string& path);
    // Stops serving and closes every local client; returns when its threads ended.
    void StopServer();

    // Local clients that have introduced themselves.
    unsigned LocalClientCount();

    // The peer check: a local client is accepted when its uid is ours or root's.
    static bool IsPeerUidAllowed(unsigned int peerUid, unsigned int ownUid);

    CIpc(const CIpc&) = delete;
    CIpc& operator=(const CIpc&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
