#pragma once

#include <string>
#include <vector>

// Finds the cgroup.procs file through which a process joins the root cgroup of
// the cgroup v1 cpu controller.
class CLinuxCgroup {
  public:
    // Reads "/proc/mounts". On success `path` is the cpu controller's mount point
    // followed by "/cgroup.procs".
    static bool GetCgroupPath(std::string& path);
    // The same on another mount table file.
    static bool GetCgroupPathFrom(const std::string& mountsFile, std::string& path);
    // The rule itself, on the lines of a mount table (no I/O). A line without
    // exactly six fields ends the scan with false; `path` then holds the mount
    // point found so far, without the suffix.
    static bool ParseMountLines(const std::vector<std::string>& lines, std::string& path);
};
