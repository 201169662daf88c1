#pragma once

#include <string>

// The command line of tarvo-ipc: one `send` or `listen` as a local client NAME.
struct IpcCommand {
    enum Verb { kNone, kSend, kListen, kStatus };

    std::string appDir;
    Verb verb = kNone;
    std::string name;
    // send
    std::string type; // used only with --obj-id
    std::string data;
    std::string dataFile; // read by the caller ("-": standard input) in place of data
    bool hasObjId = false;
    std::string objId;
    int priority = 2;
    bool priorityWithoutObjId = false; // given, but only an object message uses it
    bool typeWithoutObjId = false;     // given, but only an object message uses it
    // listen: count 0 means no count; timeoutSec 0 means no time limit
    int count = 0;
    int timeoutSec = 0;
    bool json = false; // status --json
    bool help = false;
};

// Parses argv; false with a one-line reason on a bad command line.
bool ParseIpcCommand(int argc, const char* const* argv, IpcCommand& out, std::string& error);

const char* IpcUsage();
