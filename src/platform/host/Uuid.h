#pragma once

#include <string>

#include "common/Export.h"

// BIOS facts (CSingleton<CUuid>). Each read runs the dmidecode tool at the given
// path with fixed arguments and no shell, and only when a path is given; the
// result is empty when unavailable.
class OLM_API CUuid {
public:
    virtual ~CUuid() = default;
    virtual std::string GetBiosUuid(const std::string& toolPath);
    virtual std::string GetSystemSn(const std::string& toolPath);
    virtual std::string GetSystemManufacturer(const std::string& toolPath);
    virtual std::string GetChassisAssertTag(const std::string& toolPath);
    virtual std::string GetSystemVersion(const std::string& toolPath);
    // The vendor from /sys/class/dmi/id/sys_vendor.
    virtual std::string GetSystemVendor();
    // 8-4-4-4-12 hexadecimal digits.
    virtual bool IsUuidFormat(const std::string& text);
};
