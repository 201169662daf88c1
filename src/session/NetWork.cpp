#include "session/NetWork.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "heartbeat/HeartbeatJson.h"
#include "host/Ipc.h"
#include "hostutil/StopFlag.h"
#include "hostutil/Update.h"
#include "olm/Clock.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "olm/TimeUtil.h"
#include "olm/ToolUtil.h"
#include "protocol/LoginResponseHandler.h"
#include "protocol/ProtocolKey.h"
#include "protocol/Wire.h"
#include "session/IdlePasses.h"
#include "session/IpcTool.h"
#include "session/TickNow.h"

namespace {

const char* const kLogSource = "NetWork";

constexpr unsigned long kReConnectPeriodMs = 1000;
constexpr unsigned long kGetUuidPeriodMs = 600000;
constexpr unsigned long kSendLoginPeriodMs = 3600000;
constexpr unsigned long kNotifyNetworkPeriodMs = 60000;
constexpr int kDefaultLoopTimeMs = 100;

const char* const kClientName = "network_ipc_client";
constexpr int kClientType = 2;

} // namespace

CNetWork::CNetWork(bool startNetworkThread) {
    m_sendBuffer.SetLoopWaker(&m_loopWaker); // before any thread can queue
    // The module's own singletons first: everything below reads the configuration.
    CSingleton<CNetWorkConfig>::NewInstance();
    CSingleton<CHistoryInfoCache>::NewInstance();
    m_nLastLoginClock.Set(TickNow());
    m_nLastLoginTime.Set(olm::CTimeUtil::GetCurrentDataTime());
    m_clientInfo.nClientType = kClientType;
    m_clientInfo.strClientName = kClientName;

    // The host's IPC service: the local clients and message types this module relays.
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->RegVirtualClient(this);
        ipc->RegClientMsg(this,
                          {"T_MSG_LOCAL_SCAN", "T_MSG_LOCAL_SCAN_RSP", "T_MSG_UPDATE_IPC_HEART",
                           "T_MSG_MORROWKITMONITOR_IPC_HEART",
                           "INTERNAL_MSG_REQUEST_CONTAINER_INFO", "T_MSG_ORV_DETECT_EVENT_ORVNET",
                           "T_MSG_SERVICE_SWITCH"},
                          {"protocol_ipc_client", "monitor_ipc_client", "ipc_only"}, true, true);
    }

    // Statistics and the login response handler exist before any frame can arrive.
    StartStatMsgType();
    m_pLoginRspHandler = new CLoginResponseHandler();
    m_protocolThread.AddProtocolHandler(CWire::kLoginResponseType, m_pLoginRspHandler);

    // Socket error events end the connection through this object.
    m_bStopThread = false;
    m_loopWake = olm::CEventFd::Open();
    m_tcpsocket.SetEventCallBack(&m_socketErrors, nullptr);

    // A missing or bad configuration file is logged; the defaults then apply.
    const std::string configPath = olm::CToolUtil::GetApplicationDirPath() + "/conf/network_config";
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    if (!config->ParseNetWorkConfig(configPath)) {
        OLM_LOG(2, kLogSource, "ParseNetWorkConfig Fail : %s", configPath.c_str());
    }
    AttachSpool(*config);

    // The named timers. The login clock is taken again once the login timer
    // runs, so periodic logins are timed from here.
    m_nSendMsgStatTimerId =
        startTimer(heartbeat::ReportPeriodMs(), olm::CTimerEvent::StringToMagicNum("SendMsgStat"));
    m_nNotifyNetworkTimerId =
        startTimer(kNotifyNetworkPeriodMs, olm::CTimerEvent::StringToMagicNum("NotifyNetwork"));
    m_nSendLoginTimerId =
        startTimer(kSendLoginPeriodMs, olm::CTimerEvent::StringToMagicNum("SendLogin"));
    m_nLastLoginClock.Set(TickNow());
    m_nLastLoginTime.Set(olm::CTimeUtil::GetCurrentDataTime());
    m_nVerifyDomainTimerId =
        startTimer(static_cast<unsigned long>(config->GetVerifyDomainPeriodMs()),
                   olm::CTimerEvent::StringToMagicNum("VerifyDomain"));
    if (config->IsVerifyUuid()) {
        m_nGetUuidTimerId =
            startTimer(kGetUuidPeriodMs, olm::CTimerEvent::StringToMagicNum("GetUuid"));
    }

    // Registered with the monitor before the network thread starts beating.
    if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
        monitor->AddMonitorPoint(this);
    }

    if (startNetworkThread && !IsThreadRunning()) {
        startThread();
    }

    // Health counters are polled from the host's threads once registered.
    if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
        mt->RegMtInfoCallback(this);
    }
}

CNetWork::~CNetWork() {
    // End every wait first, so that stopping never waits out a connect attempt,
    // the wait for the host's addresses or the loop's pause.
    BeginTeardown();

    // Then the timers, so no callback runs into a half-destroyed object.
    KillTimerIfStarted(m_nGetUuidTimerId);
    KillTimerIfStarted(m_nSendLoginTimerId);
    KillTimerIfStarted(m_nVerifyDomainTimerId);
    KillTimerIfStarted(m_nReConnectTimerId);
    KillTimerIfStarted(m_nSendMsgStatTimerId);
    KillTimerIfStarted(m_nNotifyNetworkTimerId);
    m_mergePluginHeartbeat.StopTimer();
    m_mergeObjectHeartbeat.StopTimer();

    // Then the network thread, the only other writer of the session state.
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopThread = true;
    }
    m_stopCv.notify_all();
    WakeLoop();
    waitForThreadFinish();

    // The host's monitor and health counters stop calling in.
    if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
        mt->UnRegMtInfoCallback(this);
    }
    if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
        monitor->RemoveMonitorPoint(this);
    }

    // The login response handler is ours; the dispatch thread must no longer see it.
    if (m_pLoginRspHandler != nullptr) {
        m_protocolThread.RemoveProtocolHandler(CWire::kLoginResponseType, m_pLoginRspHandler);
        delete m_pLoginRspHandler;
        m_pLoginRspHandler = nullptr;
    }

    // No more IPC deliveries.
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->UnRegVirtualClient(this);
    }

    // The identity registration. The cipher interface goes later, with
    // m_cipherRelease, once the dispatch thread (a member) has stopped.
    m_verifyUuid.Uninit();
    CUpdate::JoinBackgroundRestart();
    CStopFlag::Clear();

    // Then the dispatch thread: its handlers, other modules' too, may send
    // (reading the configuration) until they return. The module's singleton
    // references taken by the constructor go once no thread of the module runs.
    m_protocolThread.Stop();
    CSingleton<CHistoryInfoCache>::RemoveInstance();
    CSingleton<CNetWorkConfig>::RemoveInstance();
    // The members then go in reverse declaration order.
}

CNetWork::CipherInterfaceRelease::~CipherInterfaceRelease() {
    olm::RemoveOpensslInterface();
}

void CNetWork::BeginTeardown() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bTearingDown = true;
    }
    m_stopCv.notify_all();
    m_tcpsocket.AbortConnect();
    CStopFlag::Raise(); // uuid request, certificate download, updater restart
    JoinFirstConnect();
}

bool CNetWork::PauseUnlessTearingDown(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, timeout, [this] { return m_bTearingDown.load(); });
}

void CNetWork::JoinFirstConnect() {
    if (m_firstConnectThread.joinable()) {
        m_firstConnectThread.join();
    }
}

void CNetWork::KillTimerIfStarted(std::atomic<unsigned long>& id) {
    const unsigned long started = id.exchange(0);
    if (started != 0) {
        killTimer(started);
    }
}

CNetWork::TimerIds CNetWork::TimerIdsForTest() const {
    return {m_nSendLoginTimerId,   m_nVerifyDomainTimerId, m_nGetUuidTimerId,
            m_nSendMsgStatTimerId, m_nReConnectTimerId,    m_nNotifyNetworkTimerId};
}

bool CNetWork::AddProtocolHandler(const std::string& type, IProtocolHandler* handler) {
    return m_protocolThread.AddProtocolHandler(type, handler);
}

bool CNetWork::RemoveProtocolHandler(const std::string& type, IProtocolHandler* handler) {
    return m_protocolThread.RemoveProtocolHandler(type, handler);
}

void CNetWork::ReDistributePkt(std::string& type, std::string& data) {
    m_protocolThread.ReDistributePkt(type, data);
}

bool CNetWork::IsConnect() {
    return m_bConnected.Get();
}

bool CNetWork::SendIpcMessage(const std::string&, const std::string&, const std::string&,
                              const std::string&, enNetQueuePriority, bool) {
    return false;
}

bool CNetWork::Start() {
    if (!m_verifyUuid.Init()) {
        OLM_LOG(2, kLogSource, "init verify uuid fail");
        return false;
    }
    // The first Connect may wait a minute for the host's addresses and walk
    // unreachable candidates; it runs on a thread of its own so the host can go on
    // (and stop) meanwhile.
    JoinFirstConnect();
    // Set before the first Connect runs: its failure line tells when the next
    // attempt is due.
    m_nRandReConnectSec = 60 + static_cast<uint32_t>(olm::CThreadUtil::GetRandom() % 60);
    // Counted before the thread starts, so that no reconnect tick begins a second one.
    ++m_nConnectsRunning;
    try {
        m_firstConnectThread = std::thread([this] { ClaimedConnect(); });
    } catch (const std::exception&) {
        ClaimedConnect();
    }
    m_nReConnectTimerId =
        startTimer(kReConnectPeriodMs, olm::CTimerEvent::StringToMagicNum("ReConnect"));
    return true;
}

void CNetWork::timeEvent(unsigned long id) {
    if (id == 0) {
        return;
    }
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    if (id == m_nReConnectTimerId) {
        ReConnectProc();
        CIpcTool::NotifyNetworkStatus(kClientName, m_bConnected.Get(), false);
    } else if (id == m_nGetUuidTimerId) {
        std::string uuid;
        bool reconnect = false; // only the domain verification acts on it
        if (config && config->IsVerifyUuid() && (!config->GetMachineUuid(uuid) || uuid.empty()) &&
            !CVerifyUuid::DoRequestUuid(reconnect)) {
            OLM_LOG(2, kLogSource, "timeEvent_GetMachineUuid Fail");
        }
    } else if (id == m_nSendLoginTimerId) {
        if (m_bConnected.Get() && IsTimeToSendLoginMsg()) {
            SendLoginMsg();
        }
    } else if (id == m_nSendMsgStatTimerId) {
        ReportMsgInfo();
    } else if (id == m_nVerifyDomainTimerId) {
        VerifyDomain();
    } else if (id == m_nNotifyNetworkTimerId) {
        CIpcTool::NotifyNetworkStatus(kClientName, m_bConnected.Get(), true);
    }
}

void CNetWork::run() {
    m_nLoopCount.Set(0);
    int loopTimeMs = kDefaultLoopTimeMs;
    if (CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance()) {
        int32_t configured = 0;
        if (config->GetNetWorkLoopTime(configured)) {
            loopTimeMs = configured;
        }
    }
    OLM_LOG(4, kLogSource, "GetNetWorkLoopTime %d", loopTimeMs);
    olm::CThreadUtil::SetThreadName("Network");
    m_bActivity = false;
    // The loop keeps its period: each pass starts one loop time after the one
    // before, so the pass's own work does not stretch it (at a 1 ms loop time it
    // would cost a tenth of the throughput). A pass that overran starts the next
    // one at once, without catching up further.
    // The pause ends early when teardown stops the thread.
    const auto period = std::chrono::milliseconds(loopTimeMs > 0 ? loopTimeMs : 1);
    auto next = std::chrono::steady_clock::now();
    while (!m_bStopThread) {
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next > now) {
            if (!PauseUntil(next)) {
                break;
            }
        } else {
            next = now;
        }
        RunLoopOnce(loopTimeMs);
        if (!SkipIdlePasses(next, period)) {
            break;
        }
    }
}

// An idle connected session would otherwise wake ten times a second to find
// nothing; it now wakes for what can give a pass work, and for the passes with
// a rule of their own. A pass still runs on the loop's grid: a frame or message
// that ends the sleep is handled by the pass due next, as if none were skipped.
bool CNetWork::SkipIdlePasses(std::chrono::steady_clock::time_point& next,
                              std::chrono::steady_clock::duration period) {
    const int watchFd = std::exchange(m_nIdleWatchFd, -1);
    const unsigned long count = m_nLoopCount.Get();
    const unsigned long skippable = CIdlePasses::SkippableAfter(count);
    if (watchFd < 0 || skippable == 0 || !m_loopWake.valid() || !m_loopWaker.valid()) {
        return true;
    }
    // Armed first: work offered from here on ends the sleep, work offered
    // before shows in the checks. What the pass saw of the connection (its
    // socket, the login answered) is not checked again: a DisConnect since
    // shows as not connected, and a Connect after it queues its login.
    m_loopWaker.Arm();
    if (!m_bConnected.Get() || !m_sendBuffer.QuietForLoop()) {
        m_loopWaker.Disarm();
        return true;
    }
    NoteBufferState(true); // the figures the skipped passes would keep
    const auto first = next + period;
    {
        olm::CPlainMutexLockUtil lock(&m_skipMutex);
        m_idleSkip = {first, period, count, skippable};
    }
    const auto due = first + static_cast<long>(skippable) * period;
    pollfd watch[3] = {
        {m_loopWake.get(), POLLIN, 0}, {m_loopWaker.fd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
    bool woken = false;
    while (!m_bStopThread && !woken) {
        const auto left = due - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        const int ready = ::ppoll(watch, 3, &timeout, nullptr);
        // A failed poll ends the sleep too: retrying it at once could spin.
        woken = ready > 0 || (ready < 0 && errno != EINTR);
    }
    m_loopWaker.Disarm();
    unsigned long skipped = skippable;
    {
        // The moment is read under the lock: LoopCountNow, which reads its own
        // under it, never counts more than the loop then sets.
        olm::CPlainMutexLockUtil lock(&m_skipMutex);
        if (woken) {
            skipped =
                CIdlePasses::DueBefore(first, period, std::chrono::steady_clock::now(), skippable);
        }
        m_nLoopCount.Set(count + skipped);
        m_idleSkip = {};
    }
    // The loop adds one period: the next pass is the first not skipped.
    next = first + static_cast<long>(skipped) * period - period;
    return !m_bStopThread;
}

unsigned long CNetWork::LoopCountNow() {
    olm::CPlainMutexLockUtil lock(&m_skipMutex);
    const IdleSkip& skip = m_idleSkip;
    return m_nLoopCount.Get() +
           (skip.count == 0 ? 0
                            : CIdlePasses::DueBefore(skip.first, skip.period,
                                                     std::chrono::steady_clock::now(), skip.count));
}

bool CNetWork::SleepingThroughPassesForTest() {
    olm::CPlainMutexLockUtil lock(&m_skipMutex);
    return m_idleSkip.count > 0;
}

bool CNetWork::IdleAfterPassLocked() {
    return !m_bActivity && m_bConnected.Get() && !m_frameReader.HeaderPending() &&
           m_nRecvBuffSize.load() == 0 && m_bLoginAnswered &&
           !CProtocolKey::GetInstance()->IsWaitForLoginKey();
}

// One system call per pause: a poll of the stop event with the time left as its
// timeout (a timed condition-variable wait costs a futex wait and a wake).
// False once the thread is to stop.
bool CNetWork::PauseUntil(std::chrono::steady_clock::time_point until) {
    if (!m_loopWake.valid()) {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        return !m_stopCv.wait_until(lock, until, [this] { return m_bStopThread.load(); });
    }
    while (!m_bStopThread) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        pollfd stop{m_loopWake.get(), POLLIN, 0};
        if (::ppoll(&stop, 1, &timeout, nullptr) == 0) {
            return !m_bStopThread;
        }
    }
    return false;
}

void CNetWork::WakeLoop() {
    m_loopWake.Signal();
}

void CNetWork::RunLoopOnce(int loopTimeMs) {
    CMonitor* monitor = CSingleton<CMonitor>::GetInstance();
    ++m_nPassesRun;
    if ((m_bActivity || m_nLoopCount.Get() % CIdlePasses::kMonitorEveryPasses == 0) &&
        monitor != nullptr) {
        monitor->SetThreadHeartbeat(olm::CThreadUtil::GetCurrentThreadId(), "Network", 1800);
    }
    const unsigned long loop = m_nLoopCount.Increase();
    NoteSessionPass();
    m_sendBuffer.SpoolPass();
    if (!m_bConnected.Get()) {
        if (loop % 7 == 0) {
            m_sendBuffer.ReapLruSendQueue();
        }
        return;
    }
    {
        olm::CMutexLockUtil lock(&m_mutex);
        m_bActivity = PeekRecvMessage();
        if (PeekSendMessage()) {
            m_bActivity = true;
            PeekSendMessage();
        }
        CheckLoginAnswer();
        m_nIdleWatchFd = IdleAfterPassLocked() ? m_tcpsocket.QuietReadinessFd() : -1;
    }
    if (loop % CIdlePasses::kSilenceCheckEveryPasses == 0) {
        CheckTcpHeartBeat(loopTimeMs);
    }
}

std::string CNetWork::GetCurrentConnectedTcpDomain() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_strCurTcpDomain;
}
