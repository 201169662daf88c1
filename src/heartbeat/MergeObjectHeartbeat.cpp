#include "heartbeat/MergeObjectHeartbeat.h"

bool CMergeObjectHeartbeat::IsObjectPodHeartbeatMsg(const std::string& /*type*/) const {
    return false;
}

void CMergeObjectHeartbeat::PushObjectPodHeartbeatMsg(const std::string& /*type*/,
                                                      const std::string& /*data*/) {}
