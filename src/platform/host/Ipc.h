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
// SendIpcMsg(name, type, data) delivers to every connected local client with
// `name` as the sender.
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
    bool StartServer(const std::string& path);
    // Stops serving and closes every local client; returns when its threads ended.
    void StopServer();

    CIpc(const CIpc&) = delete;
    CIpc& operator=(const CIpc&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
