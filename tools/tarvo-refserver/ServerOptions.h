#pragma once

#include <cstdint>
#include <string>

#include "FaultMode.h"
#include "HttpFault.h"

// The command line of tarvo-refserver:
//   tarvo-refserver --dir DIR [--listen ADDR] [--tcp-port P] [--http-port H] [--new-mode] [--tls]
//                   [--cloud NAME]
//                   [--fault MODE] [--fault-count N] [--keepalive-ms N]
//                   [--login-delay-ms N] [--default-key-file PATH]
//                   [--instance-id ID] [--aws-token MODE] [--meta-serial SN]
//                   [--meta-root-domain DOMAIN] [--region-update-domains LIST]
//                   [--region-server-domains LIST] [--http-fault MODE]
//                   [--http-fault-count N] [--http-fault-path PATH] [--http-request-ms N]
//   tarvo-refserver push --dir DIR --type TYPE --data TEXT [--obj-id ID] [--frame-size N]
//   tarvo-refserver fault --dir DIR (--mode MODE | --http-mode MODE [--path P]) [--count N]
struct ServerOptions {
    enum class Command { Serve, Push, Fault };

    Command command = Command::Serve;
    std::string dir;
    bool help = false;

    // serve
    // -1: not given, the port of the last run (DIR/ports.json) or a free one.
    int tcpPort = -1;
    std::string listen = "127.0.0.1"; // the TCP and HTTP listening address, IPv4 or IPv6
    int httpPort = -1;
    bool newMode = false;
    bool tls = false;        // the TCP side over TLS with the certificate of DIR/root.crt
    bool recordKeys = false; // tests: DIR/keys.jsonl holds each login's keys
    std::string cloud;       // metadata services served: huawei, aws, tencent, volcengine, azure,
                             // google (each with the maker's), or zvm (the maker's alone)
    std::string instanceId;  // "": a default per vendor
    std::string awsToken = "required"; // required, optional or empty
    std::string metaSerial = "REFSERVER-SN-0001";
    std::string metaRootDomain;
    bool regionUpdateGiven = false;
    std::string regionUpdateDomains; // "a|b": "tarvo_update_domain" of the uuid answer
    bool regionServerGiven = false;
    std::string regionServerDomains; // "a|b": "tarvo_server_domain" of the uuid answer
    HttpFault httpFault = HttpFault::None;
    int64_t httpFaultCount = 0;    // requests that get it; 0: every one
    std::string httpFaultPath;     // only requests for this path; "": every path
    int64_t httpRequestMs = 10000; // a client's time to send a whole request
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

    // fault (also uses `fault`, `faultCount`, `httpFault` and `httpFaultPath`)
    bool httpModeGiven = false; // the HTTP fault is to change, not the TCP one
};

// Parses argv; false with a one-line reason on a bad command line.
bool ParseServerOptions(int argc, const char* const* argv, ServerOptions& out, std::string& error);

const char* ServerUsage();
