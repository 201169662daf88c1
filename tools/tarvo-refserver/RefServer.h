#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "AgentConnection.h"
#include "CloudMetadata.h"
#include "ControlServer.h"
#include "DirLock.h"
#include "EventLog.h"
#include "HttpRoutes.h"
#include "HttpServer.h"
#include "ReceivedRecorder.h"
#include "RootCertificate.h"
#include "ServerContext.h"
#include "ServerKey.h"
#include "ServerOptions.h"
#include "UuidStore.h"
#include "olm/UniqueFd.h"

// The reference management server on 127.0.0.1: the TCP side of the agent
// protocol (any number of agents, one thread, one poll loop) and the HTTP and
// HTTPS side on one port (threads of its own, see CHttpServer).
class CRefServer {
  public:
    explicit CRefServer(const ServerOptions& options);

    // Keys, files and sockets; writes DIR/ports.json once everything listens.
    bool Start(std::string& error);
    // Serves until `stopFd` (a signalfd) becomes readable.
    void Run(int stopFd);

    CRefServer(const CRefServer&) = delete;
    CRefServer& operator=(const CRefServer&) = delete;

  private:
    int ChoosePort(int given, int recorded) const;
    bool ListenTcp(int recordedPort, std::string& error);
    bool StartHttp(int recordedPort, std::string& error);
    bool LoadDefaultKey(std::string& error);
    bool WritePorts(std::string& error);

    void AcceptAgents(int64_t nowMs);
    FaultMode NextFault();
    void Close(std::map<int, std::unique_ptr<CAgentConnection>>::iterator agent,
               const std::string& reason);
    int PollTimeout(int64_t nowMs) const;
    void RunTimers(int64_t nowMs);
    stControlReply Execute(const stControlCommand& command);

    ServerOptions m_options;
    CDirLock m_lock;
    CServerKey m_key;
    CReceivedRecorder m_recorder;
    CEventLog m_events;
    CJsonLineLog m_keyLog;
    stServerContext m_context;
    CControlServer m_control;
    olm::CUniqueFd m_listen;
    int m_nTcpPort = 0;
    int m_nHttpPort = 0;

    CRootCertificate m_root;
    CUuidStore m_uuids;
    std::unique_ptr<CCloudMetadata> m_cloud;
    std::unique_ptr<CHttpRoutes> m_routes;
    CHttpServer m_http; // last: its threads stop before what they use goes

    std::map<int, std::unique_ptr<CAgentConnection>> m_agents; // by socket
    int64_t m_nNextConnectionId = 1;
    FaultMode m_fault = FaultMode::None;
    int64_t m_nFaultsLeft = 0; // 0 with a fault set: every connection gets it
};
