#pragma once

#include <string>

#include "ControlCommand.h"

// The client end of DIR/control.sock, used by the push and fault sub-commands.
class CControlClient {
  public:
    // Sends the command and waits (bounded by timeoutMs) for the reply. False with
    // a reason when the server is not there or does not answer.
    static bool Send(const std::string& socketPath, const stControlCommand& command, int timeoutMs,
                     stControlReply& reply, std::string& error);
};
