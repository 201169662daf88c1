#pragma once

#include <string>

// Merges container object heartbeats into one message a minute.
// This build does not merge yet: no type is recognised as an object heartbeat.
class CMergeObjectHeartbeat {
  public:
    bool IsObjectPodHeartbeatMsg(const std::string& type) const;
    void PushObjectPodHeartbeatMsg(const std::string& type, const std::string& data);
};
