#pragma once

#include <string>

#include "interface/MsgTransmitInterface.h"

namespace tarvo_test {

// A transmit interface that does nothing: starts, connects to nothing and queues
// nothing. Test fakes derive from it and override only what they observe.
class NullTransmit : public IMsgTransmitInterface {
  public:
    bool AddProtocolHandler(const std::string&, IProtocolHandler*) override { return false; }
    bool RemoveProtocolHandler(const std::string&, IProtocolHandler*) override { return false; }
    void ReDistributePkt(std::string&, std::string&) override {}
    bool IsConnect() override { return false; }
    bool Start() override { return true; }
    bool Connect() override { return false; }
    bool SendNetMessage(const std::string&, const std::string&, const std::string&,
                        enNetQueuePriority, bool) override {
        return false;
    }
    bool SendIpcMessage(const std::string&, const std::string&, const std::string&,
                        const std::string&, enNetQueuePriority, bool) override {
        return false;
    }
    bool SendNetObjMessage(const std::string&, const std::string&, const std::string&,
                           const std::string&, enNetQueuePriority, bool) override {
        return false;
    }
    void DisConnect(bool) override {}
};

} // namespace tarvo_test
