#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "common/Export.h"

// BIOS facts (CSingleton<CUuid>). Each read runs the dmidecode tool at the given
// path with the fixed arguments "-s KEYWORD" and no shell, and only when a path
// is given; the result is its output trimmed, with lines starting with '#'
// skipped, and empty when unavailable (no path, the tool failed, ran too long).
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

    // How long a tool run may take and how much of its output is read.
    void SetToolLimits(int timeoutMs, std::size_t maxOutputBytes);

  private:
    std::string RunTool(const std::string& toolPath, const char* keyword);

    std::atomic<int> m_timeoutMs{5000};
    std::atomic<std::size_t> m_maxOutput{64 * 1024};
};
