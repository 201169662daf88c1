#pragma once

#include <string>

// A message the IPC service delivers to a registered client.
struct IpcMsgInfo {
    bool bWithObjId = false; // carries an object id and keeps its own type and priority
    int nPriority = 2;       // queue priority (enNetQueuePriority) for object messages
    std::string strSender;   // name of the local client that sent it
    std::string strType;
    std::string strData;
    std::string strObjId;
};
