#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

class OLM_API CToolUtil {
public:
    static uint32_t ToBigEndisn(uint32_t value);
    static uint32_t FromBigEndian(uint32_t value);
    // Directory of the running executable, or the one set by the host (--app-dir).
    static std::string GetApplicationDirPath();
    static void SetApplicationDirPath(const std::string& dir);
    static std::string GetApplicationFilePath();
    // The path with "." and ".." resolved (lexically; the path need not exist).
    static std::string GetAbsolutePath(const std::string& path);
    static bool IsX64System();
    // Runs `path` with the argument vector (never through a shell) in `workDir`;
    // joins the cgroup whose cgroup.procs path is given when it is not empty.
    // On success *pid holds the child's id.
    static bool StartProcess(const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& args, long* pid,
                             const std::string& cgroupProcsPath);
    static void msleep(unsigned int ms);
    static void sleep(unsigned int seconds);
};

} // namespace olm
