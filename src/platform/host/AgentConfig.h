#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Export.h"

// The values of DIR/conf/agent_config (INI, unnamed section, every key optional).
struct AgentConfig {
    // client_version, update_version, update_name, update_file, machine_name,
    // metrics_file and the heartbeat facts and test settings (docs/configuration.md):
    // present only when the file gives them a non-empty value.
    std::map<std::string, std::string> texts;
    double queueSizeRatio = 1.0; // queue_size_ratio, a positive number
    bool heavyMode = false;      // heavy_mode
    uint64_t certSwitch = 0;     // cert_switch
    uint64_t cacheMode = 0;      // cache_mode
    // metrics_period: seconds between two writes of the metrics file (1..3600);
    // metrics_file, a text key, says where it goes.
    uint64_t metricsPeriodSec = 60;
};

// Parses the text of agent_config; no I/O. False when the text is not an INI
// file (a NUL byte, or a line that is neither blank, comment, section nor
// key=value); `out` then holds the defaults. A typed key whose value does not
// parse keeps its default and is listed in `badKeys`. `mistakes`, when given,
// gets one line for each unknown key and each unusable value, for the log.
OLM_API bool ParseAgentConfig(const std::string& text, AgentConfig& out,
                              std::vector<std::string>& badKeys,
                              std::vector<std::string>* mistakes = nullptr);
