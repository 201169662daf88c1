#pragma once

#include <string>

// The machine facts the cloud detection reads, filled by the identity request
// from the DMI facts; `cloud_type` empty on entry asks the detection to decide it.
struct MachineInfo {
    std::string system_manufacturer;
    std::string vendor;
    std::string chassis_asset_tag;
    std::string system_version;
    std::string cloud_type;
};
