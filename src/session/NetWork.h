#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AtomicInt32.h"
#include "common/AtomicInt64.h"
#include "heartbeat/MergeObjectHeartbeat.h"
#include "heartbeat/MergePluginHeartbeat.h"
#include "host/IpcClientPriIntf.h"
#include "host/Monitor.h"
#include "host/MtIntf.h"
#include "identity/VerifyUuid.h"
#include "interface/MsgTransmitInterface.h"
#include "olm/EventFd.h"
#include "olm/MutexUtil.h"
#include "olm/PlainMutexUtil.h"
#include "olm/TcpClientSession.h"
#include "olm/ThreadUtil.h"
#include "olm/TimerEvent.h"
#include "protocol/FrameReader.h"
#include "protocol/ProtocolHandlerThread.h"
#include "session/LoopWaker.h"
#include "session/MsgStat.h"
#include "session/TcpMessageBuffer.h"

class CLoginResponseHandler;
class CNetWorkConfig;
class CSessionStatus;

// The module's one session object: the TCP session to the management server, the
// outgoing buffer, the network thread "Network", the named timers, the dispatch
// thread, and the registrations with the host's IPC service, monitor and health
// counters. Lock order: m_mutex (the session lock, re-entrant, never re-entered)
// before the buffer's lock; host threads that queue messages take only the
// buffer lock.
class CNetWork : public IMsgTransmitInterface,
                 public olm::IErrorEvent,
                 public olm::CThreadUtil,
                 public olm::CTimerEvent,
                 public IMonitorInfo,
                 public IMtInfo,
                 public CIpcClientPriIntf {
  public:
    // startNetworkThread false leaves the network thread unstarted, so tests drive the
    // loop with RunLoopOnce.
    explicit CNetWork(bool startNetworkThread = true);
    ~CNetWork() override;

    // IMsgTransmitInterface
    bool AddProtocolHandler(const std::string& type, IProtocolHandler* handler) override;
    bool RemoveProtocolHandler(const std::string& type, IProtocolHandler* handler) override;
    void ReDistributePkt(std::string& type, std::string& data) override;
    bool IsConnect() override;
    // Starts the first Connect on a thread of its own (so the host is free to go
    // on, and to stop, while it waits or walks the candidates) and the reconnect
    // timer.
    bool Start() override EXCLUDES(m_mutex);
    bool Connect() override EXCLUDES(m_mutex);
    bool SendNetMessage(const std::string& type, const std::string& data,
                        const std::string& traceId, enNetQueuePriority priority,
                        bool dropOnDisconnect) override;
    bool SendIpcMessage(const std::string& a, const std::string& b, const std::string& c,
                        const std::string& d, enNetQueuePriority priority, bool flag) override;
    bool SendNetObjMessage(const std::string& type, const std::string& data,
                           const std::string& objId, const std::string& traceId,
                           enNetQueuePriority priority, bool dropOnDisconnect) override;
    void DisConnect(bool advanceDomain) override EXCLUDES(m_mutex);

    // olm::CTimerEvent
    void timeEvent(unsigned long id) override EXCLUDES(m_mutex);
    // olm::IErrorEvent
    void errorEvent(olm::CTcpClientSession::_enErrorEvent event, int code,
                    std::string text) override EXCLUDES(m_mutex);
    // olm::CThreadUtil
    void run() override EXCLUDES(m_mutex);
    // IMtInfo
    bool GetExceptionInfo(std::map<std::string, std::string>& out) override;
    // CIpcClientPriIntf
    IpcMsgResult IpcRecvMsg(const IpcMsgInfo& msg) override;
    // The spooled messages of a batch share one spool transaction.
    void IpcRecvMsgs(const std::vector<const IpcMsgInfo*>& msgs,
                     std::vector<IpcMsgResult>& results) override;
    void IpcRecvData(unsigned int kind, const char* data, int length) override;
    // IMonitorInfo
    std::string GetMonitorInfo() override;

    std::string GetCurrentConnectedTcpDomain() EXCLUDES(m_mutex);

    // One pass of the network loop after its pause (tests call it directly).
    void RunLoopOnce(int loopTimeMs) EXCLUDES(m_mutex);

    // Test access.
    olm::CTcpClientSession& TcpSessionForTest() { return m_tcpsocket; }
    CTcpMessageBuffer& SendBufferForTest() { return m_sendBuffer; }
    CProtocolHandlerThread& ProtocolThreadForTest() { return m_protocolThread; }
    struct TimerIds {
        unsigned long sendLogin, verifyDomain, getUuid, sendMsgStat, reConnect, notifyNetwork;
    };
    TimerIds TimerIdsForTest() const;
    uint64_t LoopCountForTest() { return LoopCountNow(); }
    // Network thread passes run (skipped idle passes are counted, not run).
    uint64_t PassesRunForTest() const { return m_nPassesRun.load(); }
    bool SleepingThroughPassesForTest();
    // The process-wide reconnect state back to that of a fresh process, except that
    // the next Connect waits for the host's addresses only when asked to.
    static void ResetProcessStateForTest(bool firstConnectWaits = false);
    void SetReconnectDelayForTest(uint32_t seconds) { m_nRandReConnectSec = seconds; }
    uint64_t RecvMsgCountForTest() EXCLUDES(m_mutex);
    uint32_t RecvErrCountForTest() const { return m_nRecvErrCount; }
    long long SendFailCountForTest() const { return m_nSendFailCount.Get(); }
    uint32_t HeartbeatTimeoutCountForTest() const { return m_nHeartbeatTimeoutCount.load(); }
    uint32_t ConnectIndexForTest() EXCLUDES(m_mutex);
    int64_t NextStatTimeForTest() const { return m_nNextStatTime.load(); }
    // The daily report at `secondOfDay` local, next on the local day after now.
    void SetStatTimeOfDayForTest(int secondOfDay);
    olm::CMutexUtil& SessionLockForTest() { return m_mutex; }
    void StatMsgInfoForTest(const std::string& type, uint64_t bytes) EXCLUDES(m_mutex);
    // Waits for the first Connect that Start began on a thread of its own.
    void JoinFirstConnectForTest() { JoinFirstConnect(); }

  private:
    // Every function that takes the session lock (m_mutex) carries EXCLUDES: the
    // lock is re-entrant, but no path takes it twice. A caller holding it calls a
    // form that REQUIRES it (the ...Locked() one where both exist).

    // NetWork.cpp: lifetime, the network loop's pause.
    // Teardown's first step: whatever waits (a connect walk, the connect in
    // progress, the first connect's wait for addresses) ends at once.
    void BeginTeardown();
    // Waits up to `timeout` unless teardown has begun; false once it has.
    bool PauseUnlessTearingDown(std::chrono::milliseconds timeout);
    bool PauseUntil(std::chrono::steady_clock::time_point until);
    void WakeLoop();
    // After a pass that left nothing to do while connected: sleeps through the
    // passes before the next one with a rule of its own, until the server sends
    // something, a message is offered or the connection ends, then counts the
    // passes it slept through and moves `next` to the last of them. False once
    // the thread is to stop.
    bool SkipIdlePasses(std::chrono::steady_clock::time_point& next,
                        std::chrono::steady_clock::duration period);
    // The passes counted so far, those slept through included: what Connect
    // starts the silence count from.
    unsigned long LoopCountNow();
    // Whether the pass just run left nothing for the next ones but counting.
    bool IdleAfterPassLocked() REQUIRES(m_mutex);
    void JoinFirstConnect();
    void KillTimerIfStarted(std::atomic<unsigned long>& id);

    // NetWorkConnect.cpp: server connection, reconnect and login timing.
    void ReConnectProc() EXCLUDES(m_mutex);
    bool IsPassiveDisConnect() EXCLUDES(m_mutex);
    void CheckTcpHeartBeat(int loopTimeMs) EXCLUDES(m_mutex);
    bool IsTimeToSendLoginMsg();
    bool SendLoginMsg() EXCLUDES(m_mutex);
    // The login of SendLoginMsg; with replaceQueued a login still queued goes first.
    bool QueueLoginLocked(bool replaceQueued) REQUIRES(m_mutex);
    void VerifyDomain() EXCLUDES(m_mutex);
    std::string GetIdentityIpByHost();
    std::string GetIndentityIpByDefault();
    // Steps of Connect, all under the session lock.
    void RequestUuidIfNeeded() REQUIRES(m_mutex);
    std::vector<std::string> ConnectCandidates(std::string& cachedDomain,
                                               std::string& cachedAddress) REQUIRES(m_mutex);
    bool ConnectCandidate(const std::string& candidate, const std::string& cachedDomain,
                          const std::string& cachedAddress, const std::string& uuid)
        REQUIRES(m_mutex);
    void UpdateIdentityIp() REQUIRES(m_mutex);
    // Connect once the caller has counted it in m_nConnectsRunning; counts it out.
    bool ClaimedConnect() EXCLUDES(m_mutex);
    // A tick's Connect, unless another one is running.
    void ReconnectNow() EXCLUDES(m_mutex);
    void DisConnectLocked(bool advanceDomain) REQUIRES(m_mutex);
    void ErrorEventLocked(olm::CTcpClientSession::_enErrorEvent event, int code,
                          const std::string& text) REQUIRES(m_mutex);
    uint32_t NextAttemptDueSec() REQUIRES(m_mutex);

    // NetWorkSend.cpp: queueing, the send spool.
    // SendNetObjMessage with the reason of a refusal.
    IpcMsgResult QueueNetMessage(const std::string& type, const std::string& data,
                                 const std::string& objId, const std::string& traceId,
                                 enNetQueuePriority priority, bool dropOnDisconnect);
    // Its steps: the checks and the message built (false with the refusal), the
    // push, the result told.
    bool PrepareNetMessage(const std::string& type, const std::string& data,
                           const std::string& objId, const std::string& traceId,
                           enNetQueuePriority priority, bool dropOnDisconnect,
                           __SendMessage& message, IpcMsgResult& refusal);
    bool IsSpooledPush(const __SendMessage& message);
    bool PushPrepared(__SendMessage& message, unsigned priority);
    static IpcMsgResult QueueResult(bool queued, size_t dataBytes);
    // The durable send spool, when the configuration turns it on: opened, with
    // what it holds restored, before the first login.
    void AttachSpool(CNetWorkConfig& config);
    void ReportSpool(CSessionStatus& status);

    // NetWorkIpc.cpp: the local relay's rule: false with the result when the
    // message is not queued as it is (merged, refused); else its type and priority.
    bool LocalRelay(const IpcMsgInfo& msg, IpcMsgResult& result, std::string& type,
                    enNetQueuePriority& priority);

    // NetWorkFrameLoop.cpp: one pass of frames in and out, under the session lock.
    // Writes (despite its name) at most one queued message as a frame.
    bool PeekSendMessage() REQUIRES(m_mutex);
    // Ends a connection whose login, written a minute ago, has no usable answer.
    void CheckLoginAnswer() REQUIRES(m_mutex);
    bool GetSendMessage(__SendMessage& out, unsigned& priority) REQUIRES(m_mutex);
    // Reads (despite its name) at most one frame and hands it to the dispatch thread.
    bool PeekRecvMessage() REQUIRES(m_mutex);
    bool ReadOneMessage(std::string& body) REQUIRES(m_mutex);
    bool SendAliveMsg() REQUIRES(m_mutex);
    // Reader steps: the header when at least 6 bytes are there, then whatever part
    // of the pending body has arrived. False on a fatal read error.
    bool ReadFrameHeader() REQUIRES(m_mutex);
    bool ReadPendingBody() REQUIRES(m_mutex);
    void ClearPendingFrame() REQUIRES(m_mutex);

    // NetWorkChange.cpp: session changes, one log line each, and the host's
    // status record.
    void NoteConnectFailed(const std::string& candidate, const std::string& target, int port)
        REQUIRES(m_mutex);
    void NoteLost(const char* reason) REQUIRES(m_mutex);
    // Timer context: the loss's line, once the next attempt is known.
    void AnnounceLoss() EXCLUDES(m_mutex);
    void AnnounceLossLocked() REQUIRES(m_mutex);
    // Network thread: the login answered, the queue depths.
    void NoteSessionPass() EXCLUDES(m_mutex);
    // The status record's counts and, when `depths`, queue depths and spool figures.
    void NoteBufferState(bool depths);
    void CopyCounts(CSessionStatus& status);

    // NetWorkStat.cpp: message statistics.
    void StartStatMsgType() EXCLUDES(m_mutex);
    void ReportMsgInfo() EXCLUDES(m_mutex);
    void StatMsgInfoLocked(const std::string& type, uint64_t bytes) REQUIRES(m_mutex);
    // `secondOfDay` (local, after midnight) on the local calendar day after `now`.
    static int64_t NextLocalDayAt(int64_t now, int secondOfDay);
    static void InsertNoZeroException(std::map<std::string, std::string>& out,
                                      const std::string& key, const std::string& value);

    // NetWorkConnect.cpp: the socket reports a failure from inside the calls the
    // session makes on it, all of them under the session lock, so it is told
    // ErrorEventLocked.
    struct SocketErrors : olm::IErrorEvent {
        explicit SocketErrors(CNetWork& owner) : session(owner) {}
        void errorEvent(olm::CTcpClientSession::_enErrorEvent event, int code,
                        std::string text) override;
        CNetWork& session;
    };

    // Data members, in the order they are constructed (and destroyed in reverse).
    bool m_bLoggedIn GUARDED_BY(m_mutex) = false;
    // No login waits for its answer.
    bool m_bLoginAnswered GUARDED_BY(m_mutex) = true;
    // Whether and when (TickNow) the login waiting for its answer was written.
    bool m_bLoginWritten GUARDED_BY(m_mutex) = false;
    uint64_t m_nLoginWriteTick GUARDED_BY(m_mutex) = 0;
    std::string m_strCurTcpAddress GUARDED_BY(m_mutex);
    // Why the next DisConnect happens.
    std::string m_strLostReason GUARDED_BY(m_mutex);
    std::string m_strLossToAnnounce GUARDED_BY(m_mutex);
    // m_strLossToAnnounce is not empty; read without the lock by the reconnect tick.
    std::atomic<bool> m_bLossToAnnounce{false};

    // Releases the runtime's cipher interface once every member is gone: the
    // dispatch thread decrypts with it until its member is destroyed.
    struct CipherInterfaceRelease {
        ~CipherInterfaceRelease();
    };
    CipherInterfaceRelease m_cipherRelease;
    SocketErrors m_socketErrors{*this};
    olm::CTcpClientSession m_tcpsocket;
    olm::CMutexUtil m_mutex{olm::LockRank::kSession, olm::LockReentry::kRefused};
    std::atomic<bool> m_bStopThread{false};
    // Set first by the destructor; with m_bStopThread, changed under m_stopMutex
    // and announced on m_stopCv, which the loop's pause and the waits of Connect
    // wait on.
    std::atomic<bool> m_bTearingDown{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    // Readable once m_bStopThread is set: the network loop's pause polls it.
    olm::CEventFd m_loopWake;
    // Ends the loop's sleep through idle passes (the buffer and DisConnect wake it).
    CLoopWaker m_loopWaker;
    // The idle passes being slept through: from the one due at `first`, `count`
    // of them after `base` passes (`count` 0: none).
    struct IdleSkip {
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::duration period{};
        unsigned long base = 0;
        unsigned long count = 0;
    };
    olm::CPlainMutexUtil m_skipMutex;
    IdleSkip m_idleSkip GUARDED_BY(m_skipMutex);
    // Set by a pass for the loop (network thread only): the socket to watch while
    // sleeping through the passes after it, -1 when it left something to do.
    int m_nIdleWatchFd = -1;
    std::atomic<uint64_t> m_nPassesRun{0};
    std::thread m_firstConnectThread; // Start's Connect; joined before the timers die
    // Connects begun and not yet returned (waiting for the session lock included).
    std::atomic<int> m_nConnectsRunning{0};
    // Timer ids are atomic: a timer may fire on the timer thread before the id
    // returned by startTimer has been stored.
    std::atomic<unsigned long> m_nSendLoginTimerId{0};
    std::atomic<unsigned long> m_nVerifyDomainTimerId{0};
    std::atomic<unsigned long> m_nGetUuidTimerId{0};
    std::atomic<unsigned long> m_nSendMsgStatTimerId{0};
    bool m_bLostConnection GUARDED_BY(m_mutex) = false;
    uint64_t m_nRecvMsgCount GUARDED_BY(m_mutex) = 0;
    CTcpMessageBuffer m_sendBuffer;
    CLoginResponseHandler* m_pLoginRspHandler = nullptr;
    CProtocolHandlerThread m_protocolThread;
    std::map<std::string, _stMsgStat> m_mapMsgStat GUARDED_BY(m_mutex);
    std::atomic<int64_t> m_nNextStatTime{0};   // wall clock, seconds
    std::atomic<int> m_nStatSecondOfDay{3600}; // the report's local time of day
    uint32_t m_nConnectIndex GUARDED_BY(m_mutex) = 0;
    std::atomic<uint32_t> m_nRecvErrCount{0};
    std::atomic<int32_t> m_nRecvBuffSize{0}; // read by the host's monitor threads
    CAtomicInt64<long long> m_nSendFailCount{0};
    CAtomicInt32<bool> m_bConnected{false};
    CAtomicInt64<unsigned long> m_nLastLoginClock{0};
    CAtomicInt64<long long> m_nLastLoginTime{0};
    CFrameReader m_frameReader GUARDED_BY(m_mutex); // the frame being read
    std::atomic<unsigned long> m_nReConnectTimerId{0};
    std::atomic<unsigned long> m_nNotifyNetworkTimerId{0};
    // The reconnect timer's counters; the first Connect, on a thread of its own,
    // reads them for its failure line.
    std::atomic<uint32_t> m_nRandReConnectSec{0};
    std::atomic<uint32_t> m_nQuickConnectCount{0};
    std::atomic<uint32_t> m_nTimeTick{0};
    std::atomic<uint32_t> m_nHeartbeatTimeoutCount{0};
    CAtomicInt64<unsigned long> m_nLastRecvLoop{0};
    CAtomicInt64<unsigned long> m_nLoopCount{0};
    std::string m_strCurTcpDomain GUARDED_BY(m_mutex);
    CMergePluginHeartbeat m_mergePluginHeartbeat;
    CMergeObjectHeartbeat m_mergeObjectHeartbeat;
    CVerifyUuid m_verifyUuid;

    bool m_bActivity = false; // network thread only
    // The buffer's counts version last copied into this status record (network
    // thread only).
    uint64_t m_nCountsCopied = 0;
    CSessionStatus* m_pCountsCopiedTo = nullptr;
};
