#pragma once

#include <string>

// DIR/ports.json: {"tcp_port": P, "http_port": H}, written once the server
// listens and read back on the next start, so a restarted server listens where
// configured agents look for it.
class CPortsFile {
  public:
    struct stPorts {
        int tcp = 0;  // 0: none recorded
        int http = 0; // 0: none recorded
    };

    // The ports of the last run; false when there is no readable file.
    static bool Read(const std::string& dir, stPorts& ports);
    static bool Write(const std::string& dir, const stPorts& ports);
    static std::string Path(const std::string& dir) { return dir + "/ports.json"; }
};
