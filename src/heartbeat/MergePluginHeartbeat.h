#pragma once

#include <string>

// Merges plugin heartbeats from local processes into one message a minute.
// This build does not merge yet: no type is recognised as a plugin heartbeat, so
// such messages are relayed like any other.
class CMergePluginHeartbeat {
  public:
    bool IsPluginHearbeatMsg(const std::string& type) const;
    void PushPluginHearbeatMsg(const std::string& type, const std::string& data);
};
