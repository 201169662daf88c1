/*
 * Drives the server binary as a child process and observes it through the files it writes in and
 * beside its directory. Start asks for port 0 and learns the real port by polling ports.json,
 * while pushes and fault changes run as separate commands on the same directory. Received and
 * Events keep nothing between calls, so a wait is a repeated read until a record matches or time
 * runs out.
 */
#include "integration/RefServerProcess.h"

#include <unistd.h>

#include <rapidjson/document.h>

#include "support/WaitFor.h"

namespace tarvo_e2e {

namespace {

using namespace std::chrono_literals;

// Gives 0 while the text is not a complete JSON object with an integer tcp_port, which the poll in
// Start takes as not ready yet.
int ReadTcpPort(const std::string& path) {
    rapidjson::Document doc;
    doc.Parse(tarvo_test::ReadFile(path).c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("tcp_port") ||
        !doc["tcp_port"].IsInt()) {
        return 0;
    }
    return doc["tcp_port"].GetInt();
}

} // namespace

bool CRefServerProcess::Start(const std::vector<std::string>& extra) {
    // Removed before the start, because a file left by an earlier run would satisfy the wait below
    // at once and yield the old port.
    const std::string ports = m_strDir + "/ports.json";
    ::unlink(ports.c_str());
    std::vector<std::string> args = {Bin("tarvo-refserver"), "--dir", m_strDir, "--tcp-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!m_process.Start(args, m_strDir + ".out", m_strDir + ".err")) {
        return false;
    }
    // The first start makes an RSA 3072 key pair, which takes a moment.
    if (!tarvo_test::WaitFor([&] { return ReadTcpPort(ports) > 0; }, 30s, 10ms)) {
        return false;
    }
    m_nPort = ReadTcpPort(ports);
    return true;
}

std::string CRefServerProcess::Log() const {
    return tarvo_test::ReadFile(m_strDir + ".err");
}

int CRefServerProcess::Push(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {Bin("tarvo-refserver"), "push", "--dir", m_strDir};
    command.insert(command.end(), args.begin(), args.end());
    return RunToEnd(command, m_strDir + ".push.out", m_strDir + ".push.err");
}

int CRefServerProcess::SetFault(const std::string& mode) const {
    return RunToEnd({Bin("tarvo-refserver"), "fault", "--dir", m_strDir, "--mode", mode},
                    m_strDir + ".fault.out", m_strDir + ".fault.err");
}

std::vector<stReceived> CRefServerProcess::Received() const {
    return ReadReceived(m_strDir + "/received.jsonl");
}

std::vector<stServerEvent> CRefServerProcess::Events() const {
    return ReadEvents(m_strDir + "/events.jsonl");
}

std::vector<stServerEvent> CRefServerProcess::EventsOf(const std::string& event) const {
    std::vector<stServerEvent> matching;
    for (const stServerEvent& e : Events()) {
        if (e.event == event) {
            matching.push_back(e);
        }
    }
    return matching;
}

// Scans from the first record on each try, so the earliest match wins, even one recorded before
// this call. `found` is written only on a match and keeps the caller's value after a timeout.
bool CRefServerProcess::WaitReceived(const std::function<bool(const stReceived&)>& match,
                                     stReceived& found, std::chrono::milliseconds timeout) const {
    return tarvo_test::WaitFor(
        [&] {
            for (const stReceived& r : Received()) {
                if (match(r)) {
                    found = r;
                    return true;
                }
            }
            return false;
        },
        timeout, 20ms);
}

bool CRefServerProcess::WaitReceivedType(const std::string& type, stReceived& found,
                                         std::chrono::milliseconds timeout) const {
    return WaitReceived([&](const stReceived& r) { return r.type == type; }, found, timeout);
}

} // namespace tarvo_e2e
