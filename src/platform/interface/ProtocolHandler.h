#pragma once

#include <string>

#include "common/Export.h"

// A receiver of server messages of the types it was registered for.
class OLM_API IProtocolHandler {
  public:
    virtual ~IProtocolHandler() = default;
    virtual void handler(const std::string& payload) = 0;
};
