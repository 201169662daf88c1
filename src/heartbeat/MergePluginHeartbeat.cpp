#include "heartbeat/MergePluginHeartbeat.h"

bool CMergePluginHeartbeat::IsPluginHearbeatMsg(const std::string& /*type*/) const {
    return false;
}

void CMergePluginHeartbeat::PushPluginHearbeatMsg(const std::string& /*type*/,
                                                  const std::string& /*data*/) {}
