#pragma once

#include <string>

#include "interface/ProtocolHandler.h"
#include "olm/TimerEvent.h"

// Handles "T_MSG_LOGIN_RSP" on the dispatch thread: installs the session key
// (classic mode), reopens sending, reports the OS version after the first login
// of the process and asks for the agent's configuration. Messages go out through
// the host's transmit proxy.
class CLoginResponseHandler : public IProtocolHandler, public olm::CTimerEvent {
  public:
    CLoginResponseHandler() = default;
    ~CLoginResponseHandler() override = default;

    // IProtocolHandler
    void handler(const std::string& payload) override;

    // olm::CTimerEvent: no timer is ever started.
    void timeEvent(unsigned long /*id*/) override {}

    // How many OS version messages the process has queued (process-wide).
    static unsigned OsVersionCountForTest();
    static void ResetOsVersionCountForTest();

    // The "T_MSG_PULL_CONF" payload: machine type, CPU count, total RAM in MiB.
    static std::string BuildPullConfPayload();
};
