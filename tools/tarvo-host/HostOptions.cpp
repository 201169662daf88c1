#include "HostOptions.h"

#include <cstdlib>

#include "olm/ProgramInfo.h"

const char* HostUsage() {
    return "usage: tarvo-host --app-dir DIR [--module PATH] [--foreground] [--log-level N]\n"
           "  --app-dir DIR    the agent's application directory (default: the installation\n"
           "                   tarvo-host belongs to, when it is run from one)\n"
           "  --module PATH    the network module (default: libtarvoNetWork.so beside tarvo-host)\n"
           "  --foreground     also log to standard error\n"
           "  --log-level N    2 failures only, 3 with warnings, 4 everything (default 4)\n"
           "  --help           print this text\n"
           "  --version        print the version\n";
}

namespace {

bool ParseLevel(const std::string& text, int& level) {
    // The size test comes first, so text[0] is read only from a one-character string; "" and "10"
    // are both refused, and "3" becomes 3 below.
    if (text.size() != 1 || text[0] < '2' || text[0] > '4') {
        return false;
    }
    level = text[0] - '0';
    return true;
}

} // namespace

bool ParseHostOptions(int argc, const char* const* argv, HostOptions& out, std::string& error) {
    out = HostOptions();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return true;
        } else if (arg == "--foreground") {
            out.foreground = true;
        } else if (arg == "--app-dir" || arg == "--module" || arg == "--log-level") {
            if (!hasValue) {
                error = arg + " needs a value";
                return false;
            }
            const std::string value = argv[++i];
            if (arg == "--app-dir") {
                out.appDir = value;
            } else if (arg == "--module") {
                out.modulePath = value;
            } else if (!ParseLevel(value, out.logLevel)) {
                error = "--log-level must be 2, 3 or 4, not " + value;
                return false;
            }
        } else {
            error = "unknown option " + arg + " (see --help)";
            return false;
        }
    }
    if (out.appDir.empty()) {
        out.appDir = olm::CProgramInfo::InstalledAppDir();
    }
    if (out.appDir.empty()) {
        error = "--app-dir DIR is required (see --help)";
        return false;
    }
    return true;
}
