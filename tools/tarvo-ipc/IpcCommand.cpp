/*
 * Turns the argument list of tarvo-ipc into an IpcCommand, or into a one-line reason why it
 * cannot. ParseIpcCommand walks the arguments once: verbs and flags are taken directly, while an
 * option with a value is looked up in ValueOptions, checked against the verb seen so far and
 * stored by Apply. Defaults that depend on the whole line are filled in after the walk, and
 * CheckComplete then looks for what is missing. An option tied to one verb therefore has to follow
 * that verb.
 */
#include "IpcCommand.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "olm/ProgramInfo.h"

// The ranges and defaults in this text are enforced elsewhere (Apply, ParseIpcCommand, the status
// query), so a change there has to be repeated here.
const char* IpcUsage() {
    return "usage: tarvo-ipc --app-dir DIR send --name NAME (--data TEXT | --data-file FILE)\n"
           "                 [--obj-id ID --type TYPE] [--priority N] [--timeout SECONDS]\n"
           "       tarvo-ipc --app-dir DIR listen --name NAME [--count N] [--timeout SECONDS]\n"
           "       tarvo-ipc --app-dir DIR status [--json] [--timeout SECONDS]\n"
           "       tarvo-ipc --version\n"
           "  --app-dir DIR  the installation (default: the one tarvo-ipc belongs to, when\n"
           "           it is run from one)\n"
           "  send     delivers one message as the local client NAME and waits until the\n"
           "           host has handled it: exit 0 when it was queued, 1 when it was refused\n"
           "           (full, oversize, empty or refused: the reason on standard error) or\n"
           "           no host answers; --data-file - reads the data from standard input.\n"
           "           Without --obj-id the message type comes from the data (its \"type\"\n"
           "           member); --type is required with --obj-id and ignored without it\n"
           "           (except that the host merges heartbeats by it), as --priority is\n"
           "           (0..4, default 2); --timeout default 5\n"
           "  listen   prints every message sent to local clients, one JSON object a line,\n"
           "           until N came or the timeout passed\n"
           "  status   prints how the session stands, one fact a line (--json: one JSON\n"
           "           object); exit 0 logged in, 1 not, 3 no host answers,\n"
           "           4 permission denied (the socket admits root and the host's user)\n";
}

namespace {

// Accepts plain digits only, so a sign, a space or an empty text fails. The limit of nine digits
// keeps the value at 999999999 or less, which fits an int before the range is checked. On failure
// `out` keeps its earlier value.
bool ParseInt(const std::string& text, int low, int high, int& out) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Options that take a value, and the verb each belongs to (kNone: both).
const std::map<std::string, IpcCommand::Verb>& ValueOptions() {
    // Built on the first call; every caller gets the same map, so an iterator from one call may be
    // compared with end() from another.
    static const std::map<std::string, IpcCommand::Verb> options = {
        {"--app-dir", IpcCommand::kNone},   {"--name", IpcCommand::kNone},
        {"--type", IpcCommand::kSend},      {"--data", IpcCommand::kSend},
        {"--data-file", IpcCommand::kSend}, {"--obj-id", IpcCommand::kSend},
        {"--priority", IpcCommand::kSend},  {"--count", IpcCommand::kListen},
        {"--timeout", IpcCommand::kNone}};
    return options;
}

// Numbers are parsed inside the conditions: --priority 3 stores 3, makes its condition false and
// falls through to the final return, while --priority 7 enters the branch and sets the error.
bool Apply(const std::string& option, const std::string& value, IpcCommand& out,
           std::string& error) {
    if (option == "--app-dir") {
        out.appDir = value;
    } else if (option == "--name") {
        out.name = value;
    } else if (option == "--type") {
        out.type = value;
    } else if (option == "--data") {
        out.data = value;
    } else if (option == "--data-file") {
        out.dataFile = value;
    } else if (option == "--obj-id") {
        // Kept apart from the value, so an empty id still selects an object message.
        out.hasObjId = true;
        out.objId = value;
    } else if (option == "--priority" && !ParseInt(value, 0, 4, out.priority)) {
        error = "--priority must be 0 to 4, not " + value;
        return false;
    } else if (option == "--count" && !ParseInt(value, 1, INT_MAX, out.count)) {
        error = "--count must be a positive number, not " + value;
        return false;
    } else if (option == "--timeout" && !ParseInt(value, 1, 86400, out.timeoutSec)) {
        error = "--timeout must be 1 to 86400 seconds, not " + value;
        return false;
    }
    return true;
}

// Reports the first problem found, so the order of the tests decides which message the user sees.
bool CheckComplete(const IpcCommand& out, const std::set<std::string>& given, std::string& error) {
    if (out.appDir.empty()) {
        error = "--app-dir DIR is required (see --help)";
    } else if (out.verb == IpcCommand::kNone) {
        error = "say send, listen or status (see --help)";
    } else if (out.verb != IpcCommand::kStatus && out.name.empty()) {
        error = "--name NAME is required";
    } else if (out.verb == IpcCommand::kSend && out.hasObjId && out.type.empty()) {
        error = "send --obj-id needs --type TYPE";
    } else if (out.verb == IpcCommand::kSend &&
               given.count("--data") + given.count("--data-file") != 1) {
        // The sum is 0 with neither option and 2 with both. `given` is a set, so --data twice
        // counts once and the last text wins.
        error = "send needs one of --data TEXT and --data-file FILE";
    } else if (out.verb == IpcCommand::kSend && given.count("--data-file") != 0 &&
               out.dataFile.empty()) {
        error = "--data-file needs a file name (- for standard input)";
    } else {
        return true;
    }
    return false;
}

} // namespace

bool ParseIpcCommand(int argc, const char* const* argv, IpcCommand& out, std::string& error) {
    out = IpcCommand();
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return true;
        }
        // Only the first verb is taken; a second one falls through to the option lookup and is
        // reported as an unknown argument.
        if ((arg == "send" || arg == "listen") && out.verb == IpcCommand::kNone) {
            out.verb = arg == "send" ? IpcCommand::kSend : IpcCommand::kListen;
            continue;
        }
        if (arg == "status" && out.verb == IpcCommand::kNone) {
            out.verb = IpcCommand::kStatus;
            continue;
        }
        if (arg == "--json" && out.verb == IpcCommand::kStatus) {
            out.json = true;
            continue;
        }
        const auto option = ValueOptions().find(arg);
        if (option == ValueOptions().end()) {
            error = "unknown argument " + arg + " (see --help)";
            return false;
        }
        // With `--data x send` the verb is still kNone at --data, so the option is refused here.
        if (option->second != IpcCommand::kNone && option->second != out.verb) {
            error = arg + (option->second == IpcCommand::kSend ? " belongs to send"
                                                               : " belongs to listen");
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        // Noted by name because an empty value, as in --data "", could not be told from an absent
        // option afterwards.
        given.insert(arg);
        if (!Apply(arg, argv[++i], out, error)) {
            return false;
        }
    }
    if (out.help) {
        return true;
    }
    // Apply refuses a timeout of 0, so 0 here means that none was given. For listen it stays 0,
    // which means no limit.
    if (out.verb == IpcCommand::kSend && out.timeoutSec == 0) {
        out.timeoutSec = 5;
    }
    out.priorityWithoutObjId = given.count("--priority") != 0 && !out.hasObjId;
    out.typeWithoutObjId = given.count("--type") != 0 && !out.hasObjId;
    // Done before CheckComplete, which reports the directory as missing if this leaves it empty
    // too.
    if (out.appDir.empty()) {
        out.appDir = olm::CProgramInfo::InstalledAppDir();
    }
    return CheckComplete(out, given, error);
}
