#pragma once

#include <cstdint>
#include <string>

#include "FaultMode.h"

// The command line of tarvo-refserver:
//   tarvo-refserver --dir DIR [--tcp-port P] [--http-port H] [--new-mode] [--cloud NAME]
//                   [--fault MODE] [--fault-count N] [--keepalive-ms N]
//                   [--login-delay-ms N] [--default-key-file PATH]
//   tarvo-refserver push --dir DIR --type TYPE --data TEXT [--obj-id ID] [--frame-size N]
//   tarvo-refserver fault --dir DIR --mode MODE [--count N]
struct ServerOptions {
    enum class Command { Serve, Push, Fault };

    Command command = Command::Serve;
    std::string dir;
    bool help = false;

    // serve
    // -1: not given, the port of the last run (DIR/ports.json) or a free one.
    int tcpPort = -1;
    int httpPort = -1;
    bool newMode = false;
    std::string cloud; // accepted; only used by the HTTP side
    FaultMode fault = FaultMode::None;
    int64_t faultCount = 0; // connections that get the fault; 0: every one
    int64_t keepAliveMs = 30000;
    int64_t loginDelayMs = 0;
    std::string defaultKeyFile; // empty: the standard default key

    // push
    std::string type;
    std::string data;
    std::string objId;
    int64_t frameSize = 0; // pad the frame body to exactly this many bytes; 0: no padding

    // fault (also uses `fault` and `faultCount`)
};

// Parses argv; false with a one-line reason on a bad command line.
bool ParseServerOptions(int argc, const char* const* argv, ServerOptions& out, std::string& error);

const char* ServerUsage();
