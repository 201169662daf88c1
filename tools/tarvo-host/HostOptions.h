#pragma once

#include <string>

// The command line of tarvo-host.
struct HostOptions {
    std::string appDir;
    std::string modulePath; // empty: libtarvoNetWork.so beside the executable
    bool foreground = false;
    int logLevel = 4;
    bool help = false;
};

// Parses argv; false with a one-line reason on a bad command line.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& out, std::string& error);

const char* HostUsage();
