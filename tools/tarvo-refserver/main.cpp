// tarvo-refserver: the reference management server the module's tests and the
// demo connect to, and its push and fault sub-commands.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <string>

#include "ControlClient.h"
#include "RefServer.h"
#include "ServerOptions.h"
#include "olm/ProgramInfo.h"
#include "olm/UniqueFd.h"

namespace {

constexpr int kControlTimeoutMs = 20000;

// Returns the exit status, so callers can report and leave in one statement. Status 1 marks a
// failed run; main uses 2 for bad arguments.
int Fail(const std::string& line) {
    std::fprintf(stderr, "tarvo-refserver: %s\n", line.c_str());
    return 1;
}

// SIGINT and SIGTERM arrive through a signalfd the poll loop watches.
int BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals must be blocked before the descriptor is of use: otherwise their default action
    // would end the process instead of leaving them pending to be read. Threads started later
    // inherit this mask.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return -1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A failure here also yields -1, so Serve needs just one validity check. With SIGPIPE ignored
    // above, writing to a closed connection returns an error rather than killing the server.
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

int Serve(const ServerOptions& options) {
    // Set up before the server exists, so a stop signal during startup stays pending until the
    // descriptor is read. Being declared first, the descriptor also outlives `server`.
    olm::CUniqueFd stopFd(BlockStopSignals());
    if (!stopFd.valid()) {
        return Fail("cannot watch SIGINT and SIGTERM");
    }
    CRefServer server(options);
    std::string error;
    if (!server.Start(error)) {
        return Fail(error);
    }
    server.Run(stopFd.get());
    return 0;
}

int Control(const ServerOptions& options) {
    stControlCommand command;
    // Push is tested first, so the HTTP fault options count only for the other command. The
    // success messages below repeat this order and must stay in step with it.
    if (options.command == ServerOptions::Command::Push) {
        command.kind = stControlCommand::Kind::Push;
        command.strType = options.type;
        command.strData = options.data;
        command.strObjId = options.objId;
        command.nFrameSize = options.frameSize;
    } else if (options.httpModeGiven) {
        command.kind = stControlCommand::Kind::HttpFault;
        command.httpFault = options.httpFault;
        command.nFaultCount = options.faultCount;
        command.strPath = options.httpFaultPath;
    } else {
        command.kind = stControlCommand::Kind::Fault;
        command.fault = options.fault;
        command.nFaultCount = options.faultCount;
    }
    stControlReply reply;
    std::string error;
    // False here means the exchange itself failed; a server that answered but declined is reported
    // through `bOk` below. Both end with status 1.
    if (!CControlClient::Send(options.dir + "/control.sock", command, kControlTimeoutMs, reply,
                              error)) {
        return Fail(error);
    }
    if (!reply.bOk) {
        return Fail("refused: " + reply.strError);
    }
    if (options.command == ServerOptions::Command::Push) {
        std::printf("pushed %s to %lld agent(s)\n", options.type.c_str(),
                    static_cast<long long>(reply.nAgents));
    } else if (options.httpModeGiven) {
        std::printf("http fault mode %s\n", HttpFaultName(options.httpFault));
    } else {
        std::printf("fault mode %s\n", FaultModeName(options.fault));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (olm::CProgramInfo::AsksVersion(argc, argv)) {
        std::fputs(olm::CProgramInfo::VersionLine("tarvo-refserver").c_str(), stdout);
        return 0;
    }
    ServerOptions options;
    std::string error;
    if (!ParseServerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tarvo-refserver: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(ServerUsage(), stdout);
        return 0;
    }
    return options.command == ServerOptions::Command::Serve ? Serve(options) : Control(options);
}
