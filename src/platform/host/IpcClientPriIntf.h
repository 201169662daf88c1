#pragma once

#include <string>
#include <vector>

#include "common/Export.h"
#include "host/IpcMsgInfo.h"

// The record the IPC service reads of a registered client.
struct IpcClientInfo {
    int nClientType = 3;
    std::string strClientName;
};

// What became of a message a client was handed: queued for the server, or
// refused and why. The local sender learns it in the acknowledgement.
enum class IpcMsgResult {
    kQueued,   // taken (queued, or merged into a heartbeat)
    kFull,     // refused: the outgoing buffer has no room
    kOversize, // refused: larger than a frame or the whole buffer can hold
    kEmpty,    // refused: empty type or data
    kRefused,  // refused by the relay's own rules
};

// A client of the host's IPC service. Deliveries arrive on the service's threads.
class OLM_API CIpcClientPriIntf {
  public:
    virtual ~CIpcClientPriIntf() = default;
    // A message from a local client; the result reaches its sender.
    virtual IpcMsgResult IpcRecvMsg(const IpcMsgInfo& msg) {
        (void)msg;
        return IpcMsgResult::kQueued;
    }
    // Messages that arrived together (one read of a local client's socket), in
    // order; results[i] answers msgs[i]. By default each is handed over alone.
    virtual void IpcRecvMsgs(const std::vector<const IpcMsgInfo*>& msgs,
                             std::vector<IpcMsgResult>& results) {
        results.clear();
        for (const IpcMsgInfo* msg : msgs) {
            results.push_back(IpcRecvMsg(*msg));
        }
    }
    // A client event; kind 0: a local client went away, data holds its name.
    virtual void IpcRecvData(unsigned int kind, const char* data, int length) {
        (void)kind;
        (void)data;
        (void)length;
    }

    IpcClientInfo m_clientInfo;
};

// Client event kinds.
enum : unsigned int { IPC_EVENT_CLIENT_GONE = 0 };
