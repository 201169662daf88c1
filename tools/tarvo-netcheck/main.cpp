// tarvo-netcheck: checks an installation step by step, one line a step.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NetCheck.h"
#include "olm/ProgramInfo.h"

namespace {

const char* Usage() {
    return "usage: tarvo-netcheck --app-dir DIR [--login-timeout SECONDS] [--http-timeout "
           "SECONDS]\n"
           "  Checks the installation in DIR step by step, one line a step (OK, FAIL or\n"
           "  INFO with the reason): the configuration parses, the server public key\n"
           "  loads, each TCP server domain resolves and accepts a connection, the\n"
           "  server answers a login within 10 s (--login-timeout, 1 to 60), each HTTP\n"
           "  server domain answers /uuidRequest within 10 s (--http-timeout, 1 to 60),\n"
           "  conf/root.crt is a valid certificate, and (INFO only) the metadata services\n"
           "  answer. The HTTP and certificate steps are required only with verify_uuid=1.\n"
           "  It works on a private copy of DIR's configuration and writes nothing in DIR.\n"
           "  Exit 0 when every required step passed, 1 when one failed, 2 on a usage error.\n"
           "  --app-dir defaults to the installation tarvo-netcheck belongs to, when it is\n"
           "  run from one; --version prints the version.\n";
}

} // namespace

int main(int argc, char** argv) {
    if (olm::CProgramInfo::AsksVersion(argc, argv)) {
        std::fputs(olm::CProgramInfo::VersionLine("tarvo-netcheck").c_str(), stdout);
        return 0;
    }
    CNetCheck::stOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage(), stdout);
            return 0;
        }
        if (arg == "--app-dir" && i + 1 < argc) {
            options.appDir = argv[++i];
            continue;
        }
        if ((arg == "--login-timeout" || arg == "--http-timeout") && i + 1 < argc) {
            char* end = nullptr;
            const long seconds = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || seconds < 1 || seconds > 60) {
                std::fprintf(stderr, "tarvo-netcheck: %s must be 1 to 60\n%s", arg.c_str(),
                             Usage());
                return 2;
            }
            (arg == "--login-timeout" ? options.loginTimeoutSec : options.httpTimeoutSec) =
                static_cast<int>(seconds);
            continue;
        }
        std::fprintf(stderr, "tarvo-netcheck: %s\n%s",
                     arg == "--app-dir" || arg == "--login-timeout" || arg == "--http-timeout"
                         ? (arg + " needs a value").c_str()
                         : ("unknown argument " + arg).c_str(),
                     Usage());
        return 2;
    }
    if (options.appDir.empty()) {
        options.appDir = olm::CProgramInfo::InstalledAppDir();
    }
    if (options.appDir.empty()) {
        std::fprintf(stderr, "tarvo-netcheck: --app-dir DIR is required\n%s", Usage());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    CNetCheck check(options);
    return check.Run() ? 0 : 1;
}
