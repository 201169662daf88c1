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
    // SetApplicationDirPath stores the absolute form; "" restores the default.
    static std::string GetApplicationDirPath();
    static void SetApplicationDirPath(const std::string& dir);
    static std::string GetApplicationFilePath();
    // The path with "." and ".." resolved (lexically; the path need not exist).
    // Relative paths are taken from the current directory; "" stays "".
    static std::string GetAbsolutePath(const std::string& path);
    static bool IsX64System();
    // Runs `path` (fork + execv, never through a shell) in `workDir` (empty: the
    // caller's directory). argv is `path` followed by `args`, unless `args`
    // already starts with `path`. A relative `path` is taken from the caller's
    // directory. When `cgroupProcsPath` is not empty the child writes its pid
    // there before exec; a failed join is ignored. Descriptors above 2 are not
    // inherited. False when fork, chdir or exec fails. On success *pid holds the
    // child's id and the caller owns the child: nothing here reaps it.
    static bool StartProcess(const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& args, long* pid,
                             const std::string& cgroupProcsPath);
    static void msleep(unsigned int ms);
    static void sleep(unsigned int seconds);
};

} // namespace olm
