#include "HttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "HttpRequestParser.h"
#include "HttpStream.h"
#include "LoopbackListener.h"
#include "olm/Clock.h"

namespace {

// Wall time, for the record only. Deadlines use the monotonic clock, which a change of the system
// time does not move.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

CHttpServer::CHttpServer() = default;

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// first.
CHttpServer::~CHttpServer() {
    Stop();
}

bool CHttpServer::Start(const std::string& address, int port, SSL_CTX* tls, Handler handler,
                        const stFaultPlan& faults, const stLimits& limits,
                        const std::string& logPath, std::string& error) {
    {
        olm::CPlainMutexLockUtil lock(&m_logMutex);
        if (!m_log.Open(logPath)) {
            error = "cannot write " + logPath;
            return false;
        }
    }
    if (!CLoopbackListener::Listen(address, port, m_listen, m_nPort, error)) {
        return false;
    }
    m_pTls = tls;
    m_handler = std::move(handler);
    SetFaults(faults);
    m_limits = limits;
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

// The acceptor is joined first: after that nobody else touches m_workers, and no new worker can
// appear while the list is emptied. The listening socket is closed last because the acceptor polls
// it. A second call finds nothing left to join.
void CHttpServer::Stop() {
    m_bStop = true;
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    ReapWorkers(true);
    m_listen.reset();
}

// Without `all`, only workers that have set bDone are joined, so the acceptor hardly waits here.
// With `all`, each join waits until that connection has ended.
void CHttpServer::ReapWorkers(bool all) {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || (*it)->bDone.load()) {
            (*it)->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void CHttpServer::AcceptLoop() {
    while (!m_bStop.load()) {
        pollfd p{m_listen.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, 100);
        ReapWorkers(false);
        if (rc <= 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        olm::CUniqueFd fd(::accept4(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EMFILE || errno == ENFILE) {
                ::poll(nullptr, 0, 100); // out of descriptors: back off, do not spin
            }
            continue;
        }
        if (m_workers.size() >= static_cast<std::size_t>(kMaxConnections)) {
            continue; // closed at once; the others are served as before
        }
        auto worker = std::make_unique<stWorker>();
        stWorker* raw = worker.get();
        worker->thread = std::thread([this, raw, socket = std::move(fd),
                                      peer = CLoopbackListener::PeerText(address)]() mutable {
            Serve(std::move(socket), std::move(peer));
            raw->bDone = true;
        });
        m_workers.push_back(std::move(worker));
    }
}

void CHttpServer::SetFaults(const stFaultPlan& faults) {
    olm::CPlainMutexLockUtil lock(&m_faultMutex);
    m_faults = faults;
    m_nFaultsLeft = faults.nCount;
}

HttpFault CHttpServer::TakeFault(const stHttpRequest& request) {
    olm::CPlainMutexLockUtil lock(&m_faultMutex);
    if (m_faults.fault == HttpFault::None ||
        (!m_faults.strPath.empty() && request.strPath != m_faults.strPath)) {
        return HttpFault::None;
    }
    if (m_faults.nCount == 0) {
        return m_faults.fault;
    }
    if (m_nFaultsLeft == 0) {
        return HttpFault::None;
    }
    --m_nFaultsLeft;
    return m_faults.fault;
}

void CHttpServer::Serve(olm::CUniqueFd fd, std::string peer) {
    CHttpStream stream(fd.get(), m_bStop);
    // One deadline covers the first byte, the TLS handshake and the whole request, so a slow
    // handshake leaves less time for the rest.
    const int64_t requestDeadline = olm::Clock().MonotonicMs() + m_limits.nRequestTimeMs;
    if (!stream.Begin(m_pTls, requestDeadline)) {
        return; // nothing came in time, or no TLS handshake: nothing to record
    }
    stHttpExchange exchange;
    exchange.strPeer = std::move(peer);
    exchange.strScheme = stream.IsTls() ? "https" : "http";
    CHttpRequestParser parser;
    CHttpRequestParser::Result result = CHttpRequestParser::Result::NeedMore;
    char buffer[16 * 1024];
    long n = 1;
    while (result == CHttpRequestParser::Result::NeedMore) {
        n = stream.Read(buffer, sizeof(buffer), requestDeadline);
        if (n <= 0) {
            break;
        }
        result = parser.Feed(buffer, static_cast<std::size_t>(n));
    }
    exchange.nTimeMs = WallMs();
    exchange.request = parser.Request();
    stHttpResponse response;
    HttpFault fault = HttpFault::None;
    // A refused or incomplete request never reaches the handler and takes no fault, so it does not
    // use up the plan's count.
    if (result == CHttpRequestParser::Result::Error) {
        exchange.strError = parser.ErrorReason();
        response = stHttpResponse::Text(parser.ErrorStatus(), parser.ErrorReason() + "\n");
    } else if (result == CHttpRequestParser::Result::NeedMore) {
        // The stop flag is looked at first because a stop also makes Read return -1, which would
        // otherwise be reported as a time-out.
        exchange.strError = m_bStop.load() ? "server stopping"
                            : n == 0       ? "the client closed before the request was complete"
                                           : "request incomplete in time";
        response = stHttpResponse::Text(408, exchange.strError + "\n");
    } else {
        response = m_handler(exchange);
        fault = TakeFault(exchange.request);
    }
    // The record shows the status the handler gave, except for the fault that sends a 500 of its
    // own.
    exchange.nStatus = fault == HttpFault::Status500 ? 500 : response.nStatus;
    exchange.strFault = fault == HttpFault::None ? std::string() : HttpFaultName(fault);
    // Recorded before the answer is sent, so a fault that takes long to play out does not delay
    // the log line.
    Record(exchange);
    Respond(stream, response, fault);
    stream.ShutdownWrite();
    if (result != CHttpRequestParser::Result::Done) {
        // What the client still sends is read away for a moment, so closing does
        // not reset the connection before the client has read the answer.
        stream.WaitForClose(olm::Clock().MonotonicMs() + 1000);
    }
}

void CHttpServer::Respond(CHttpStream& stream, const stHttpResponse& response, HttpFault fault) {
    const int64_t deadline = olm::Clock().MonotonicMs() + kResponseTimeMs;
    switch (fault) {
    case HttpFault::None:
        stream.Write(response.Serialize(), deadline);
        return;
    case HttpFault::Status500:
        stream.Write(stHttpResponse::Text(500, "fault: status500\n").Serialize(), deadline);
        return;
    // Sends nothing and holds the connection until the client gives up, the deadline passes or the
    // server stops.
    case HttpFault::Timeout:
        stream.WaitForClose(deadline);
        return;
    case HttpFault::Truncated: {
        // An empty body could not be cut short, so "{}" stands in: 2 bytes are announced and 1 is
        // sent.
        const std::string body = response.strBody.empty() ? std::string("{}") : response.strBody;
        stream.Write(response.Head(body.size()) + body.substr(0, body.size() / 2), deadline);
        return;
    }
    case HttpFault::NotJson: {
        stHttpResponse notJson = stHttpResponse::Text(200, "<html>not json {</html>\n");
        notJson.strContentType = "text/html";
        stream.Write(notJson.Serialize(), deadline);
        return;
    }
    case HttpFault::Oversize:
        stream.Write(stHttpResponse::Text(200, std::string(kOversizeBody, 'x')).Serialize(),
                     deadline);
        return;
    case HttpFault::Drip: {
        const std::string bytes = response.Serialize();
        // One byte goes out per 200 ms, so a 150-byte answer takes about 30 seconds.
        for (std::size_t i = 0; i < bytes.size() && !m_bStop.load(); ++i) {
            if (!stream.Write(bytes.substr(i, 1), deadline)) {
                return;
            }
            // The pause ends early when the client goes away or the server stops.
            stream.WaitForClose(olm::Clock().MonotonicMs() + kDripIntervalMs);
        }
        return;
    }
    }
}

void CHttpServer::Record(const stHttpExchange& exchange) {
    olm::CPlainMutexLockUtil lock(&m_logMutex);
    m_log.Append(exchange.ToJson());
}
