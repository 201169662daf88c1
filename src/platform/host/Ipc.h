#pragma once

#include <cstddef>
#include <functional>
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
//
// Local clients are bounded (see Limits): past the client limit a hello is
// refused; connections that have not said hello (status requests among them)
// have a limit of their own, past which the oldest of them is closed to make
// room for a newcomer; a client whose partial frame takes the bytes held across
// all clients past the limit, or whose begun frame (or hello) is not complete in
// time, is closed. What waits to be written is bounded per client (32 MiB) and
// across clients (Limits::maxHeldBytes), where the client furthest behind is
// closed first. Each refusal and closing is logged; other clients are unaffected. A
// client is reported gone only when no connection holding its name remains.
class OLM_API CIpc {
  public:
    struct Limits {
        std::size_t maxClients = 64; // that said hello
        std::size_t maxUnnamed = 16; // connections that have not (yet) said hello
        std::size_t maxPartialBytes = 64 * 1024 * 1024; // across all clients
        // Waiting to be written to local clients, across all of them; a message
        // for all of them counts once.
        std::size_t maxHeldBytes = 64 * 1024 * 1024;
        int frameTimeoutMs = 30000; // for a begun frame, and for the hello
    };

    CIpc();
    virtual ~CIpc();

    virtual bool RegVirtualClient(CIpcClientPriIntf* client);
    virtual bool UnRegVirtualClient(CIpcClientPriIntf* client);
    virtual bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                              const std::set<std::string>& names, bool excludeTypes,
                              bool wantEvents);
    virtual bool SendIpcMsg(const std::string& clientName, const std::string& type,
                            const std::string& data);

    // Takes effect for the next StartServer.
    void SetLimits(const Limits& limits);

    // Serves the Unix socket at `path` (mode 0600; peers whose uid is ours or 0).
    // False when the path is too long, is not a socket, or another server answers on it.
    // SendIpcMsg is accepted from the moment a client can connect.
    bool StartServer(const std::string& path);
    // Stops serving and closes every local client; returns when its threads ended.
    void StopServer();

    // Local clients that have introduced themselves.
    unsigned LocalClientCount();

    // The peer check: a local client is accepted when its uid is ours or root's.
    static bool IsPeerUidAllowed(unsigned int peerUid, unsigned int ownUid);

    // Runs inside StartServer once clients can connect and the service thread
    // runs, before StartServer returns.
    void SetStartHookForTest(std::function<void()> hook);
    // accept() calls that failed since the server started.
    unsigned long AcceptFailuresForTest() const;

    CIpc(const CIpc&) = delete;
    CIpc& operator=(const CIpc&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
