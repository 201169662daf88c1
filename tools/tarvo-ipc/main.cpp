// tarvo-ipc: a local agent process on the command line. `send` delivers one
// message to the host's IPC service; `listen` prints what local clients are sent.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "IpcCommand.h"
#include "common/RapidJson.h"
#include "host/IpcClient.h"
#include "host/IpcWire.h"
#include "olm/Clock.h"
#include "olm/ProgramInfo.h"

namespace {

volatile sig_atomic_t g_stopRequested = 0;

void OnStopSignal(int) {
    g_stopRequested = 1;
}

// Without SA_RESTART, so a signal ends the wait of the read in progress.
void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Fail(const std::string& line) {
    std::fprintf(stderr, "tarvo-ipc: %s\n", line.c_str());
    return 1;
}

std::string SocketPath(const IpcCommand& command) {
    return command.appDir + "/run/ipc.sock";
}

bool Connect(CIpcClient& client, const IpcCommand& command, int timeoutMs, std::string& error) {
    if (client.Connect(SocketPath(command), command.name, timeoutMs, &error)) {
        return true;
    }
    error += " (is tarvo-host running with --app-dir " + command.appDir + "?)";
    return false;
}

// The type a message without an object id carries on the IPC wire when none is
// given: the relay takes the type the server sees from the data.
const char* const kSubprocessType = "T_MSG_SUBPROCESS";

// Reads at most `limit` bytes of `in`; false when there is more.
bool ReadBounded(std::istream& in, std::size_t limit, std::string& out) {
    out.clear();
    char buffer[65536];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        out.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (out.size() > limit) {
            return false;
        }
    }
    return !in.bad();
}

bool ReadDataFile(const std::string& path, std::string& data, std::string& error) {
    const std::size_t limit = kIpcMaxFrameBytes;
    bool ok = false;
    if (path == "-") {
        ok = ReadBounded(std::cin, limit, data);
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = "cannot read " + path;
            return false;
        }
        ok = ReadBounded(file, limit, data);
    }
    if (!ok) {
        error = (path == "-" ? std::string("standard input") : path) +
                " cannot be read or is larger than " + std::to_string(limit) + " bytes";
    }
    return ok;
}

int RunSend(IpcCommand command) {
    if (command.priorityWithoutObjId) {
        std::fprintf(stderr, "tarvo-ipc: --priority is used only with --obj-id; ignored\n");
    }
    if (command.typeWithoutObjId) {
        // The server never sees it, but the relay still merges plugin and
        // object heartbeats by the local type.
        std::fprintf(stderr, "tarvo-ipc: --type is used only with --obj-id (without it the "
                             "type comes from the data); ignored except to name a heartbeat\n");
    }
    std::string error;
    if (!command.dataFile.empty() && !ReadDataFile(command.dataFile, command.data, error)) {
        return Fail(error);
    }
    const int timeoutMs = command.timeoutSec * 1000;
    CIpcClient client;
    if (!Connect(client, command, timeoutMs, error)) {
        return Fail(error);
    }
    std::string result;
    const bool answered = command.hasObjId
                              ? client.SendObj(command.type, command.data, command.objId,
                                               command.priority, timeoutMs, &error, &result)
                              : client.Send(command.type.empty() ? kSubprocessType : command.type,
                                            command.data, timeoutMs, &error, &result);
    if (!answered) {
        return Fail("the host did not take the message: " + error);
    }
    if (result != IpcMsgResultName(IpcMsgResult::kQueued)) {
        return Fail("the host refused the message: " + result);
    }
    return 0;
}

void AddMember(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key,
               const std::string& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

bool PrintMessage(const IpcFrame& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    AddMember(writer, "sender", message.sender);
    AddMember(writer, "type", message.type);
    AddMember(writer, "data", message.data);
    writer.EndObject();
    return std::fprintf(stdout, "%s\n", buffer.GetString()) > 0 && std::fflush(stdout) == 0;
}

int64_t NowMs() {
    return olm::Clock().MonotonicMs();
}

// Why listening stopped, for the exit status and the last line on stderr.
enum class ListenEnd { kCountReached, kTimeout, kStopped, kHostClosed, kBadStream, kOutputFailed };

ListenEnd Listen(CIpcClient& client, const IpcCommand& command, int& received) {
    constexpr int kSliceMs = 250; // how often a stop signal or the deadline is looked at
    const int64_t deadline = command.timeoutSec > 0 ? NowMs() + command.timeoutSec * 1000LL : 0;
    while (command.count == 0 || received < command.count) {
        if (g_stopRequested) {
            return ListenEnd::kStopped;
        }
        int wait = kSliceMs;
        if (deadline != 0) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) {
                return ListenEnd::kTimeout;
            }
            wait = left < kSliceMs ? static_cast<int>(left) : kSliceMs;
        }
        const int64_t started = NowMs();
        IpcFrame message;
        if (client.Read(message, wait)) {
            if (!PrintMessage(message)) {
                return ListenEnd::kOutputFailed;
            }
            ++received;
            continue;
        }
        if (client.IsClosed()) {
            return ListenEnd::kHostClosed;
        }
        // A read that gives up well before its time without a signal and without a
        // close met a frame that does not decode: the stream is of no further use.
        if (!g_stopRequested && NowMs() - started < wait / 2) {
            return ListenEnd::kBadStream;
        }
    }
    return ListenEnd::kCountReached;
}

int RunListen(const IpcCommand& command) {
    constexpr int kConnectTimeoutMs = 5000;
    CIpcClient client;
    std::string error;
    if (!Connect(client, command, kConnectTimeoutMs, error)) {
        return Fail(error);
    }
    int received = 0;
    const ListenEnd end = Listen(client, command, received);
    client.Close();
    switch (end) {
    case ListenEnd::kHostClosed:
        std::fprintf(stderr, "tarvo-ipc: the host closed the connection\n");
        break;
    case ListenEnd::kBadStream:
        return Fail("the host sent a frame that does not decode");
    case ListenEnd::kOutputFailed:
        return Fail("cannot write to standard output");
    default:
        break;
    }
    if (command.count > 0 && received < command.count) {
        return Fail("received " + std::to_string(received) + " of " +
                    std::to_string(command.count) + " messages");
    }
    if (command.count == 0 && received == 0) {
        return Fail("no message came");
    }
    return 0;
}

// Whether a failed status query was the socket refusing this user: its file's
// mode (connect fails with EACCES) or the host's peer check, which admits only
// its own uid and root and closes on anyone else without a word.
bool RefusedByTheSocket(const CIpcClient& client, const std::string& socketPath) {
    const int code = client.ConnectErrno();
    if (code == EACCES || code == EPERM) {
        return true;
    }
    struct stat socketStat {};
    return code == 0 && ::geteuid() != 0 && ::stat(socketPath.c_str(), &socketStat) == 0 &&
           socketStat.st_uid != ::geteuid();
}

// Exit 0 logged in, 1 not, 3 when no host answers, 4 when the socket refuses
// the caller.
int RunStatus(const IpcCommand& command) {
    const int timeoutMs = (command.timeoutSec > 0 ? command.timeoutSec : 5) * 1000;
    const std::string socketPath = SocketPath(command);
    CIpcClient client;
    std::string error, state, report;
    if (!client.ConnectSocket(socketPath, &error) ||
        !client.QueryStatus(command.json, state, report, timeoutMs, &error)) {
        if (RefusedByTheSocket(client, socketPath)) {
            std::fprintf(stderr,
                         "tarvo-ipc: permission denied: run as root (%s admits only root and "
                         "the host's user: %s)\n",
                         socketPath.c_str(), error.c_str());
            return 4;
        }
        std::fprintf(stderr, "tarvo-ipc: no host answers on %s: %s\n", socketPath.c_str(),
                     error.c_str());
        return 3;
    }
    std::fputs(report.c_str(), stdout);
    if (command.json) {
        std::fputs("\n", stdout);
    }
    return state == "logged in" ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (olm::CProgramInfo::AsksVersion(argc, argv)) {
        std::fputs(olm::CProgramInfo::VersionLine("tarvo-ipc").c_str(), stdout);
        return 0;
    }
    IpcCommand command;
    std::string error;
    if (!ParseIpcCommand(argc, argv, command, error)) {
        std::fprintf(stderr, "tarvo-ipc: %s\n%s", error.c_str(), IpcUsage());
        return 2;
    }
    if (command.help) {
        std::fputs(IpcUsage(), stdout);
        return 0;
    }
    InstallSignalHandlers();
    if (command.verb == IpcCommand::kStatus) {
        return RunStatus(command);
    }
    return command.verb == IpcCommand::kSend ? RunSend(command) : RunListen(command);
}
