/*
 * Lets the host drive the network module's session: handlers are tied to message types, the
 * connection is opened or dropped, and outgoing messages carry a queue priority. CMsgTransmitProxy
 * owns the object once InitProxy accepts it. Callers borrow a plain pointer from
 * GetMsgTransmitInstance, which may be null and must not be deleted.
 */
#pragma once

#include <string>

#include "common/Export.h"
#include "interface/NetQueuePriority.h"
#include "interface/ProtocolHandler.h"

// The module's transmit interface, handed to the host by InitNetWorkInterface.
// The order of the operations is part of the contract.
class OLM_API IMsgTransmitInterface {
  public:
    // Virtual because CMsgTransmitProxy destroys the implementation through a unique_ptr to this
    // base.
    virtual ~IMsgTransmitInterface() = default;
    virtual bool Init() { return true; }
    virtual bool AddProtocolHandler(const std::string& type, IProtocolHandler* handler) = 0;
    virtual bool RemoveProtocolHandler(const std::string& type, IProtocolHandler* handler) = 0;
    virtual void ReDistributePkt(std::string& type, std::string& data) = 0;
    virtual bool IsConnect() = 0;
    virtual bool Start() = 0;
    virtual bool Connect() = 0;
    virtual bool SendNetMessage(const std::string& type, const std::string& data,
                                const std::string& traceId, enNetQueuePriority priority,
                                bool dropOnDisconnect) = 0;
    virtual bool SendIpcMessage(const std::string& a, const std::string& b, const std::string& c,
                                const std::string& d, enNetQueuePriority priority, bool flag) = 0;
    // objId precedes traceId here, while SendNetMessage takes traceId third; both are strings, so
    // swapped arguments still compile.
    virtual bool SendNetObjMessage(const std::string& type, const std::string& data,
                                   const std::string& objId, const std::string& traceId,
                                   enNetQueuePriority priority, bool dropOnDisconnect) = 0;
    virtual void DisConnect(bool advanceDomain) = 0;
};

// The module's exported entry functions.
extern "C" {
// C linkage is part of this pointer type, so the function it points to must be declared extern "C"
// as well.
typedef int (*InitNetWorkInterfaceFn)();
typedef void (*UninitNetWorkInterfaceFn)();
}
