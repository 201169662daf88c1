#pragma once

#include <string>

#include "common/Export.h"
#include "host/IpcMsgInfo.h"

// The record the IPC service reads of a registered client.
struct IpcClientInfo {
    int nClientType = 3;
    std::string strClientName;
};

// A client of the host's IPC service. Deliveries arrive on the service's threads.
class OLM_API CIpcClientPriIntf {
  public:
    virtual ~CIpcClientPriIntf() = default;
    // A message from a local client.
    virtual void IpcRecvMsg(const IpcMsgInfo& msg) { (void)msg; }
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
