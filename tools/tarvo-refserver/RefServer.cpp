#include "RefServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "LoopbackListener.h"
#include "PortsFile.h"
#include "olm/Clock.h"
#include "olm/FileUtil.h"

namespace {

// The default key both sides share unless a deployment sets its own.
const char kStandardDefaultKey[] = "5F1D7C2A-8B36-4E9D-A0C4-71E2B86F";
constexpr std::size_t kDefaultKeySize = 32;
constexpr int kMaxPollMs = 1000;

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

void Say(const std::string& line) {
    std::fprintf(stderr, "tarvo-refserver: %s\n", line.c_str());
}

} // namespace

CRefServer::CRefServer(const ServerOptions& options)
    : m_options(options), m_fault(options.fault), m_nFaultsLeft(options.faultCount) {}

bool CRefServer::Start(std::string& error) {
    const std::string& dir = m_options.dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The directory lock is taken before anything in the directory is read or created, so that the
    // keys are not loaded or made without it.
    if (!m_lock.Acquire(dir, error) || !LoadDefaultKey(error) || !m_key.LoadOrCreate(dir, error)) {
        return false;
    }
    CPortsFile::stPorts recorded;
    // The result may be ignored: when the read fails, both ports stay 0 and the listeners take
    // free ones unless a port was given.
    CPortsFile::Read(dir, recorded);
    if (!m_recorder.Open(dir) || !m_events.Open(dir)) {
        error = "cannot write received.jsonl or events.jsonl in " + dir;
        return false;
    }
    m_context.bNewMode = m_options.newMode;
    m_context.nKeepAliveMs = m_options.keepAliveMs;
    m_context.nLoginDelayMs = m_options.loginDelayMs;
    m_context.pKey = &m_key;
    m_context.pRecorder = &m_recorder;
    m_context.pEvents = &m_events;
    // The key log must be in m_context before StartHttp, which copies the pointer into the routes'
    // configuration.
    if (m_options.recordKeys) {
        if (!m_keyLog.Open(dir + "/keys.jsonl")) {
            error = "cannot write keys.jsonl in " + dir;
            return false;
        }
        m_context.pKeyLog = &m_keyLog;
    }
    // The order matters: WritePorts needs the numbers both listeners report, and a failure before
    // it leaves ports.json as it was.
    return ListenTcp(recorded.tcp, error) && StartHttp(recorded.http, error) &&
           m_control.Listen(dir + "/control.sock", error) && WritePorts(error);
}

bool CRefServer::LoadDefaultKey(std::string& error) {
    if (m_options.defaultKeyFile.empty()) {
        m_context.strDefaultKey = kStandardDefaultKey;
        return true;
    }
    std::ifstream file(m_options.defaultKeyFile);
    std::stringstream content;
    content << file.rdbuf();
    m_context.strDefaultKey = Trimmed(content.str());
    // Trimming comes first, so a key of 32 characters followed by a line feed passes. A file that
    // cannot be opened fails the stream test.
    if (!file || m_context.strDefaultKey.size() != kDefaultKeySize) {
        error = "the default key file must hold 32 characters: " + m_options.defaultKeyFile;
        return false;
    }
    return true;
}

// An explicit port wins; otherwise the port of the last run on this directory,
// so agents configured for it find the server again; otherwise a free one.
int CRefServer::ChoosePort(int given, int recorded) const {
    // An explicit 0 also counts as given and asks for a free port, even when a port is recorded;
    // -1 with nothing recorded ends in 0 as well.
    return given >= 0 ? given : recorded;
}

bool CRefServer::ListenTcp(int recordedPort, std::string& error) {
    const int port = ChoosePort(m_options.tcpPort, recordedPort);
    if (!CLoopbackListener::Listen(m_options.listen, port, m_listen, m_nTcpPort, error)) {
        if (m_options.tcpPort < 0) {
            error += " (the TCP port of the last run, from " + CPortsFile::Path(m_options.dir) +
                     "; --tcp-port 0 takes a free one)";
        }
        return false;
    }
    return true;
}

bool CRefServer::StartHttp(int recordedPort, std::string& error) {
    const std::string& dir = m_options.dir;
    if (!m_root.LoadOrCreate(dir, error) || !m_uuids.Load(dir, error)) {
        return false;
    }
    if (m_options.tls) {
        m_context.pTls = m_root.Context();
    }
    CCloudMetadata::stOptions cloud;
    cloud.strCloud = m_options.cloud;
    cloud.strInstanceId = m_options.instanceId;
    cloud.strAwsToken = m_options.awsToken;
    cloud.strSerial = m_options.metaSerial;
    cloud.strRootDomain = m_options.metaRootDomain;
    m_cloud = std::make_unique<CCloudMetadata>(cloud);
    CHttpRoutes::stConfig config;
    config.strDir = dir;
    config.strDefaultKey = m_context.strDefaultKey;
    config.bRegionUpdate = m_options.regionUpdateGiven;
    config.strRegionUpdate = m_options.regionUpdateDomains;
    config.bRegionServer = m_options.regionServerGiven;
    config.strRegionServer = m_options.regionServerDomains;
    config.pKeyLog = m_context.pKeyLog;
    m_routes = std::make_unique<CHttpRoutes>(config, m_key, m_root, m_uuids, *m_cloud);
    CHttpServer::stFaultPlan faults;
    faults.fault = m_options.httpFault;
    faults.nCount = m_options.httpFaultCount;
    faults.strPath = m_options.httpFaultPath;
    CHttpServer::stLimits limits;
    limits.nRequestTimeMs = m_options.httpRequestMs;
    const int port = ChoosePort(m_options.httpPort, recordedPort);
    const CHttpRoutes* routes = m_routes.get();
    if (!m_http.Start(
            m_options.listen, port, m_root.Context(),
            [routes](stHttpExchange& exchange) { return routes->Handle(exchange); }, faults, limits,
            dir + "/http.jsonl", error)) {
        if (m_options.httpPort < 0 && recordedPort > 0) {
            error += " (the HTTP port of the last run, from " + CPortsFile::Path(dir) +
                     "; --http-port 0 takes a free one)";
        }
        return false;
    }
    m_nHttpPort = m_http.Port();
    return true;
}

bool CRefServer::WritePorts(std::string& error) {
    CPortsFile::stPorts ports;
    ports.tcp = m_nTcpPort;
    ports.http = m_nHttpPort;
    if (!CPortsFile::Write(m_options.dir, ports)) {
        error = "cannot write " + CPortsFile::Path(m_options.dir);
        return false;
    }
    Say("listening on " + CLoopbackListener::Endpoint(m_options.listen, m_nTcpPort) +
        ", http and https on " + CLoopbackListener::Endpoint(m_options.listen, m_nHttpPort) +
        (m_options.newMode ? " (new mode)" : "") +
        (m_options.cloud.empty() ? "" : ", cloud " + m_options.cloud) +
        (m_options.httpFault != HttpFault::None
             ? std::string(", http fault ") + HttpFaultName(m_options.httpFault)
             : "") +
        (m_fault != FaultMode::None ? std::string(", fault ") + FaultModeName(m_fault) : ""));
    return true;
}

void CRefServer::Run(int stopFd) {
    std::vector<pollfd> fds;
    while (true) {
        // The clock is read three times a round: here for the timeout, after poll for the events,
        // and at the end for the timers, since the wait and the handlers take time.
        const int64_t now = olm::Clock().MonotonicMs();
        fds.clear();
        // The positions are fixed: entry 0 is the stop descriptor, 1 the listener, then the agents
        // from 2 up to controlFirst, then the control sockets. With 3 agents, controlFirst is 5.
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({m_listen.get(), POLLIN, 0});
        for (const auto& agent : m_agents) {
            // POLLOUT is asked for only while output waits; a socket with room in its send buffer
            // would otherwise wake poll at once each time.
            const short events = agent.second->WantsWrite() ? (POLLIN | POLLOUT) : POLLIN;
            fds.push_back({agent.first, events, 0});
        }
        const std::size_t controlFirst = fds.size();
        m_control.AppendPollFds(fds);

        const int rc = ::poll(fds.data(), fds.size(), PollTimeout(now));
        // An interrupted poll is no failure; the round goes on.
        if (rc < 0 && errno != EINTR) {
            Say(std::string("poll failed: ") + std::strerror(errno));
            m_http.Stop();
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            Say("stopping");
            m_http.Stop();
            return;
        }
        const int64_t after = olm::Clock().MonotonicMs();
        if ((fds[1].revents & POLLIN) != 0) {
            AcceptAgents(after);
        }
        for (std::size_t i = 2; i < controlFirst; ++i) {
            const auto agent = m_agents.find(fds[i].fd);
            if (agent == m_agents.end() || fds[i].revents == 0) {
                continue;
            }
            CAgentConnection& connection = *agent->second;
            // Hang-ups and errors also go to OnReadable. OnWritable runs even without POLLOUT, and
            // is skipped once OnReadable returns false.
            const bool alive = ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 ||
                                connection.OnReadable(after)) &&
                               connection.OnWritable();
            if (!alive) {
                Close(agent, connection.CloseReason());
            }
        }
        // Commands run after the agent loop and on this same thread, so Execute can close agents
        // and push to them without a lock.
        for (std::size_t i = controlFirst; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                m_control.OnReady(fds[i].fd, fds[i].revents, after,
                                  [this](const stControlCommand& c) { return Execute(c); });
            }
        }
        const int64_t end = olm::Clock().MonotonicMs();
        m_control.ExpireClients(end);
        RunTimers(end);
    }
}

void CRefServer::AcceptAgents(int64_t nowMs) {
    while (true) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        olm::CUniqueFd fd(::accept4(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            return; // EAGAIN: all taken; anything else: the next poll tries again
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const int socket = fd.get();
        auto agent = std::make_unique<CAgentConnection>(std::move(fd), m_nNextConnectionId++,
                                                        CLoopbackListener::PeerText(address),
                                                        m_context, nowMs);
        const bool keep = agent->Begin(NextFault());
        const auto it = m_agents.emplace(socket, std::move(agent)).first;
        if (!keep) {
            Close(it, it->second->CloseReason());
        }
    }
}

FaultMode CRefServer::NextFault() {
    // With m_nFaultsLeft at 2, the first call leaves 1, the second reaches 0, clears m_fault and
    // still returns the fault, and the third returns None. A count of 0 skips the decrement, so
    // the fault stays.
    const FaultMode fault = m_fault;
    if (fault != FaultMode::None && m_nFaultsLeft > 0 && --m_nFaultsLeft == 0) {
        m_fault = FaultMode::None; // the last counted connection gets it, later ones not
    }
    return fault;
}

void CRefServer::Close(std::map<int, std::unique_ptr<CAgentConnection>>::iterator agent,
                       const std::string& reason) {
    // Logged before the erase, which destroys the connection that supplies the id and the peer.
    m_events.Write(agent->second->Id(), agent->second->Peer(), "close", reason);
    m_agents.erase(agent);
}

int CRefServer::PollTimeout(int64_t nowMs) const {
    // A negative value means no deadline and is passed over. With control at -1 and agents due in
    // 400 and 250 ms the result is 250; without deadlines it is 1000.
    int64_t timeout = kMaxPollMs;
    const int64_t control = m_control.MsUntilDue(nowMs);
    if (control >= 0 && control < timeout) {
        timeout = control;
    }
    for (const auto& agent : m_agents) {
        const int64_t due = agent.second->MsUntilDue(nowMs);
        if (due >= 0 && due < timeout) {
            timeout = due;
        }
    }
    return static_cast<int>(timeout);
}

void CRefServer::RunTimers(int64_t nowMs) {
    for (auto it = m_agents.begin(); it != m_agents.end();) {
        // The iterator moves on before Close can erase the current entry; erasing from a map
        // leaves the other iterators valid.
        auto current = it++;
        CAgentConnection& connection = *current->second;
        if (!connection.OnTimer(nowMs) || !connection.OnWritable()) {
            Close(current, connection.CloseReason());
        }
    }
}

stControlReply CRefServer::Execute(const stControlCommand& command) {
    stControlReply reply;
    if (command.kind == stControlCommand::Kind::HttpFault) {
        CHttpServer::stFaultPlan faults;
        faults.fault = command.httpFault;
        faults.nCount = command.nFaultCount;
        faults.strPath = command.strPath;
        m_http.SetFaults(faults);
        reply.bOk = true;
        Say(std::string("http fault mode now ") + HttpFaultName(command.httpFault));
        return reply;
    }
    if (command.kind == stControlCommand::Kind::Fault) {
        m_fault = command.fault;
        // The new setting reaches only later connections, since NextFault is called just on
        // accept.
        m_nFaultsLeft = command.nFaultCount;
        // Ending a fault also ends the connections it left stalled.
        for (auto it = m_agents.begin(); it != m_agents.end();) {
            auto current = it++;
            if (current->second->IsStalled()) {
                Close(current, "fault ended");
            }
        }
        reply.bOk = true;
        Say(std::string("fault mode now ") + FaultModeName(m_fault));
        return reply;
    }
    for (auto& agent : m_agents) {
        // nAgents counts the agents whose Push returned true; the reply is ok even when that is
        // none.
        if (agent.second->Push(command.strType, command.strData, command.strObjId,
                               command.nFrameSize)) {
            ++reply.nAgents;
        }
    }
    reply.bOk = true;
    return reply;
}
