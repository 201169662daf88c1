#include "ServerOptions.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "CloudMetadata.h"
#include "ControlCommand.h"
#include "LoopbackListener.h"

const char* ServerUsage() {
    return "usage:\n"
           "  tarvo-refserver --dir DIR [--listen ADDR] [--tcp-port P] [--http-port H] "
           "[--new-mode]\n"
           "                  [--cloud NAME]"
           "\n"
           "                  [--fault MODE] [--fault-count N] [--keepalive-ms N]\n"
           "                  [--login-delay-ms N] [--default-key-file PATH]\n"
           "                  [--instance-id ID] [--aws-token MODE] [--meta-serial SN]\n"
           "                  [--meta-root-domain DOMAIN] [--region-update-domains LIST]\n"
           "                  [--region-server-domains LIST] [--http-fault MODE]\n"
           "                  [--http-fault-count N] [--http-fault-path PATH]\n"
           "                  [--http-request-ms N]\n"
           "  tarvo-refserver push --dir DIR --type TYPE --data TEXT [--obj-id ID] [--frame-size "
           "N]\n"
           "  tarvo-refserver fault --dir DIR (--mode MODE | --http-mode MODE [--path P]) "
           "[--count N]\n"
           "  tarvo-refserver --version\n"
           "\n"
           "  --dir DIR            keys, root certificate, ports.json, received.jsonl,\n"
           "                       events.jsonl, http.jsonl, uuids.json, control.sock;\n"
           "                       one server per DIR (server.lock)\n"
           "  --listen ADDR        the address the TCP and HTTP ports listen on, IPv4 or\n"
           "                       IPv6 (default 127.0.0.1; ::1 for IPv6)\n"
           "  --tcp-port P         TCP port on the listen address (0: a free port, see "
           "ports.json;\n"
           "                       default: the port of the last run on DIR, else a free one)\n"
           "  --http-port H        HTTP and HTTPS port on the listen address (same rules as\n"
           "                       --tcp-port)\n"
           "  --new-mode           expect frame type 14 (otherwise 12)\n"
           "  --tls                serve the TCP side over TLS, with the server certificate\n"
           "                       issued by DIR/root.crt (the HTTPS side's)\n"
           "  --record-keys        tests: write each login's and uuid request's keys (hex)\n"
           "                       to DIR/keys.jsonl\n"
           "  --fault MODE         none, close-on-accept, oversize-frame, half-frame, garbage,\n"
           "                       silent: how new connections are treated\n"
           "  --fault-count N      only the next N connections get the fault (default: all)\n"
           "  --keepalive-ms N     period of the server's keep-alive (default 30000)\n"
           "  --login-delay-ms N   hold each login response back for N ms (default 0)\n"
           "  --default-key-file   file holding the 32-character default key\n"
           "  --cloud NAME         serve the metadata service of huawei, aws, tencent,\n"
           "                       volcengine, azure or google, each with the maker's own;\n"
           "                       zvm: the maker's alone\n"
           "  --instance-id ID     the instance id the vendor's service gives (default: a\n"
           "                       uuid for huawei, i-0refserver00001 for the others)\n"
           "  --aws-token MODE     required (default: the id only with a session token),\n"
           "                       optional (also without one), empty (the token is empty)\n"
           "  --meta-serial SN     the serial number of the maker's service\n"
           "                       (default REFSERVER-SN-0001)\n"
           "  --meta-root-domain D the maker's region root domain (\"intranet-domain\")\n"
           "  --region-update-domains LIST, --region-server-domains LIST\n"
           "                       answer uuid requests with these \"|\"-separated region\n"
           "                       domains (\"tarvo_update_domain\", \"tarvo_server_domain\")\n"
           "  --http-fault MODE    none, status500, timeout, truncated, not-json, oversize,\n"
           "                       drip: how HTTP requests are answered\n"
           "  --http-fault-count N only the next N requests get it (default: all)\n"
           "  --http-fault-path P  only requests for path P get it (default: every path)\n"
           "  --http-request-ms N  a client's time to send a whole request (default 10000);\n"
           "                       a request line is at most 8 KiB, the header section\n"
           "                       32 KiB and 64 lines, a body 1 MiB\n"
           "  push                 hand one message to every logged-in agent\n"
           "  --frame-size N       pad the pushed frame's body to exactly N bytes (8 to 67108864)\n"
           "  fault                change the fault mode of the running server; leaving a\n"
           "                       stalling mode closes the connections it holds;\n"
           "                       --http-mode (with --path, --count) changes the HTTP fault\n";
}

namespace {

// Accepts a decimal integer from low to high, both included, and writes out only on success, so a
// refused value leaves the field's default in place. With low 10, "10" passes, while "9", "10ms"
// and "" are refused.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    if (text.empty()) {
        return false;
    }
    // strtoll reports overflow only through errno and never clears it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // end must have reached the terminating zero, which refuses trailing text such as "80x". With
    // no digits at all end stays at the start of the text, so "abc" fails the same test.
    if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

using Setter = std::function<bool(const std::string&, ServerOptions&)>;

// Takes any text, the empty string included. Where an empty value is not allowed, CheckRequired
// finds it later.
Setter Text(std::string ServerOptions::*field) {
    return [field](const std::string& value, ServerOptions& options) {
        options.*field = value;
        return true;
    };
}

Setter Number(int64_t ServerOptions::*field, int64_t low, int64_t high) {
    // The returned function outlives this call, so the field pointer and the limits are captured
    // by copy; capturing by reference would leave them dangling.
    return [=](const std::string& value, ServerOptions& options) {
        return ParseNumber(value, low, high, options.*field);
    };
}

// Goes through a 64-bit local because ParseNumber writes an int64_t while the port fields are int;
// the range check makes the cast lossless. Since -1 is refused here, that value in the field
// always means the option was not given.
Setter Port(int ServerOptions::*field) {
    return [field](const std::string& value, ServerOptions& options) {
        int64_t port = 0;
        if (!ParseNumber(value, 0, 65535, port)) {
            return false;
        }
        options.*field = static_cast<int>(port);
        return true;
    };
}

// Stores the value before asking known about it. A refused value therefore stays in the field,
// which matters only to a caller that goes on after ParseServerOptions returned false.
Setter OneOf(std::string ServerOptions::*field, bool (*known)(const std::string&)) {
    return [=](const std::string& value, ServerOptions& options) {
        options.*field = value;
        return known(value);
    };
}

// Records that the option was present as well as its value, so an explicitly empty list can be
// told from a missing option.
Setter Given(std::string ServerOptions::*field, bool ServerOptions::*given) {
    return [=](const std::string& value, ServerOptions& options) {
        options.*field = value;
        options.*given = true;
        return true;
    };
}

Setter Fault() {
    return [](const std::string& value, ServerOptions& options) {
        return ParseFaultMode(value, options.fault);
    };
}

// The options that take a value, per command.
std::map<std::string, Setter> ValueOptions(ServerOptions::Command command) {
    std::map<std::string, Setter> options = {{"--dir", Text(&ServerOptions::dir)}};
    switch (command) {
    case ServerOptions::Command::Serve:
        options["--listen"] = [](const std::string& value, ServerOptions& o) {
            o.listen = value;
            return CLoopbackListener::IsListenAddress(value);
        };
        options["--tcp-port"] = Port(&ServerOptions::tcpPort);
        options["--http-port"] = Port(&ServerOptions::httpPort);
        options["--cloud"] = OneOf(&ServerOptions::cloud, &CCloudMetadata::IsKnownCloud);
        options["--instance-id"] = Text(&ServerOptions::instanceId);
        options["--aws-token"] =
            OneOf(&ServerOptions::awsToken, &CCloudMetadata::IsKnownAwsTokenMode);
        options["--meta-serial"] = Text(&ServerOptions::metaSerial);
        options["--meta-root-domain"] = Text(&ServerOptions::metaRootDomain);
        options["--region-update-domains"] =
            Given(&ServerOptions::regionUpdateDomains, &ServerOptions::regionUpdateGiven);
        options["--region-server-domains"] =
            Given(&ServerOptions::regionServerDomains, &ServerOptions::regionServerGiven);
        options["--http-fault"] = [](const std::string& value, ServerOptions& o) {
            return ParseHttpFault(value, o.httpFault);
        };
        options["--http-fault-count"] = Number(&ServerOptions::httpFaultCount, 0, INT32_MAX);
        options["--http-fault-path"] = Text(&ServerOptions::httpFaultPath);
        options["--http-request-ms"] = Number(&ServerOptions::httpRequestMs, 10, INT32_MAX);
        options["--fault"] = Fault();
        options["--fault-count"] = Number(&ServerOptions::faultCount, 0, INT32_MAX);
        options["--keepalive-ms"] = Number(&ServerOptions::keepAliveMs, 10, INT32_MAX);
        options["--login-delay-ms"] = Number(&ServerOptions::loginDelayMs, 0, INT32_MAX);
        options["--default-key-file"] = Text(&ServerOptions::defaultKeyFile);
        break;
    case ServerOptions::Command::Push:
        options["--type"] = Text(&ServerOptions::type);
        options["--data"] = Text(&ServerOptions::data);
        options["--obj-id"] = Text(&ServerOptions::objId);
        options["--frame-size"] = Number(&ServerOptions::frameSize, stControlCommand::kMinFrameSize,
                                         stControlCommand::kMaxFrameSize);
        break;
    case ServerOptions::Command::Fault:
        options["--mode"] = Fault();
        options["--http-mode"] = [](const std::string& value, ServerOptions& o) {
            o.httpModeGiven = true;
            return ParseHttpFault(value, o.httpFault);
        };
        options["--path"] = Text(&ServerOptions::httpFaultPath);
        options["--count"] = Number(&ServerOptions::faultCount, 0, INT32_MAX);
        break;
    }
    return options;
}

// Tests the stored text, not whether the option was seen, so --data "" is refused just like a
// missing --data.
bool CheckRequired(const ServerOptions& out, std::string& error) {
    if (out.dir.empty()) {
        error = "--dir DIR is required (see --help)";
        return false;
    }
    if (out.command == ServerOptions::Command::Push && (out.type.empty() || out.data.empty())) {
        error = "push needs --type TYPE and --data TEXT";
        return false;
    }
    return true;
}

} // namespace

bool ParseServerOptions(int argc, const char* const* argv, ServerOptions& out, std::string& error) {
    out = ServerOptions();
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "push") {
        out.command = ServerOptions::Command::Push;
        first = 2;
    } else if (argc > 1 && std::string(argv[1]) == "fault") {
        out.command = ServerOptions::Command::Fault;
        first = 2;
    }
    const std::map<std::string, Setter> valueOptions = ValueOptions(out.command);
    bool modeGiven = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return true;
        }
        if (arg == "--tls" && out.command == ServerOptions::Command::Serve) {
            out.tls = true;
            continue;
        }
        if (arg == "--new-mode" && out.command == ServerOptions::Command::Serve) {
            out.newMode = true;
            continue;
        }
        if (arg == "--record-keys" && out.command == ServerOptions::Command::Serve) {
            out.recordKeys = true;
            continue;
        }
        const auto option = valueOptions.find(arg);
        if (option == valueOptions.end()) {
            error = "unknown option " + arg + " (see --help)";
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (!option->second(value, out)) {
            error = "bad value for " + arg + ": " + value;
            return false;
        }
        modeGiven = modeGiven || arg == "--mode";
    }
    if (out.command == ServerOptions::Command::Fault && modeGiven == out.httpModeGiven) {
        error = "fault needs --mode MODE or --http-mode MODE";
        return false;
    }
    return CheckRequired(out, error);
}
