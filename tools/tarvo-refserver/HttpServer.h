#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "HttpExchange.h"
#include "HttpFault.h"
#include "HttpResponse.h"
#include "JsonLineLog.h"
#include "olm/PlainMutexUtil.h"
#include "olm/UniqueFd.h"

// The HTTP and HTTPS side on one port of 127.0.0.1. One thread accepts; each
// connection is served on a thread of its own, so a slow client never holds up
// another. One request per connection, bounded in size and time; every
// request is recorded in DIR/http.jsonl. Faults, when set, change the answers
// of the requests they apply to.
class CHttpServer {
  public:
    // Answers one request; may fill the exchange's document and error.
    using Handler = std::function<stHttpResponse(stHttpExchange&)>;

    struct stFaultPlan {
        HttpFault fault = HttpFault::None;
        int64_t nCount = 0;  // requests that get it; 0: every one
        std::string strPath; // only requests for this path; "": every path
    };

    struct stLimits {
        int64_t nRequestTimeMs = 10000; // to send a whole request, from accept
    };

    static constexpr int kMaxConnections = 64;
    static constexpr int64_t kResponseTimeMs = 60000; // to take a whole answer
    // One byte more than the agent's HTTP client takes in an answer.
    static constexpr std::size_t kOversizeBody = 16 * 1024 * 1024 + 1;
    static constexpr int64_t kDripIntervalMs = 200;

    CHttpServer();
    ~CHttpServer();

    bool Start(const std::string& address, int port, SSL_CTX* tls, Handler handler,
               const stFaultPlan& faults, const stLimits& limits, const std::string& logPath,
               std::string& error);
    int Port() const { return m_nPort; }
    // Replaces the fault plan for the requests that come from now on.
    void SetFaults(const stFaultPlan& faults);
    // Ends every connection and joins every thread (within about 200 ms).
    void Stop();

    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

  private:
    struct stWorker {
        std::thread thread;
        std::atomic<bool> bDone{false};
    };

    void AcceptLoop();
    void Serve(olm::CUniqueFd fd, std::string peer);
    // The fault for this request, counted; None when it gets none.
    HttpFault TakeFault(const stHttpRequest& request);
    void Respond(class CHttpStream& stream, const stHttpResponse& response, HttpFault fault);
    void Record(const stHttpExchange& exchange);
    void ReapWorkers(bool all);

    olm::CUniqueFd m_listen;
    int m_nPort = 0;
    SSL_CTX* m_pTls = nullptr;
    Handler m_handler;
    olm::CPlainMutexUtil m_faultMutex;
    stFaultPlan m_faults GUARDED_BY(m_faultMutex);
    int64_t m_nFaultsLeft GUARDED_BY(m_faultMutex) = 0;
    stLimits m_limits;
    olm::CPlainMutexUtil m_logMutex;
    CJsonLineLog m_log GUARDED_BY(m_logMutex);
    std::atomic<bool> m_bStop{false};
    std::thread m_acceptor;
    std::list<std::unique_ptr<stWorker>> m_workers; // the acceptor's own
};
