#pragma once

#include <string>
#include <vector>

// Facts of the machine the host runs on, read fresh on each call.
class SystemFacts {
  public:
    static std::string HostName();
    // PRETTY_NAME of /etc/os-release, else "sysname release" from uname.
    static std::string OsDescription();
    // PRETTY_NAME from the text of an os-release file, or empty.
    static std::string PrettyNameFromOsRelease(const std::string& text);
    // IPv4 addresses of the interfaces that are up: others in interface order,
    // then loopback ones; at most `max`, no duplicates.
    static std::vector<std::string> LocalIpv4(int max);
    // The file's content trimmed, read up to `limit` bytes; empty when unreadable.
    static std::string ReadTrimmed(const std::string& path, std::size_t limit);
    static std::string Trim(const std::string& text);
};
