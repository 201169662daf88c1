#include "protocol/ProtocolHandlerThread.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"
#include "protocol/Protocol.h"
#include "protocol/Wire.h"

namespace {

const char* const kLogSource = "ProtocolHandlerThread";
const char* const kClientName = "protocol_ipc_client";
const char* const kObjIdClientName = "protocol_ipc_client_with_obj_id";
const char* const kObjIdSuffix = CWire::kObjIdSuffix;
const char* const kDropCounter = "network_drop_recv_msg";
constexpr int kClientType = 1;
constexpr int kHeartbeatTimeoutSec = 1800;

// Asks the configuration on each call, so a changed limit counts from the next packet on. Without
// a configuration object the plain base of 5000 envelopes holds.
long QueueLimit() {
    COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance();
    return conf ? conf->CalcMaxCountWithQueueSizeRatio(CProtocolHandlerThread::kQueueBase)
                : CProtocolHandlerThread::kQueueBase;
}

} // namespace

CProtocolHandlerThread::CProtocolHandlerThread() : m_sleep(&olm::CToolUtil::msleep) {
    Setup(true);
}

// An empty sleep function is replaced here, because calling an empty std::function throws. An
// empty idle wait is kept: WaitForPacket takes it as the choice of the blocking wait.
CProtocolHandlerThread::CProtocolHandlerThread(SleepFunction sleep, bool launchThread,
                                               IdleWaitFunction idleWait)
    : m_sleep(sleep ? std::move(sleep) : SleepFunction(&olm::CToolUtil::msleep)),
      m_idleWait(std::move(idleWait)) {
    Setup(launchThread);
}

void CProtocolHandlerThread::Setup(bool launchThread) {
    // The client info is filled in before RegVirtualClient receives this object.
    m_clientInfo.strClientName = kClientName;
    m_clientInfo.nClientType = kClientType;
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->RegVirtualClient(this);
    }
    // The dispatch thread reads the filter without a lock, so it has to be filled before
    // startThread below.
    InitProtocolFilter();
    if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
        monitor->AddMonitorPoint(this);
    }
    if (launchThread && !IsThreadRunning() && !startThread()) {
        OLM_LOG(2, kLogSource, "start protocol handler thread fail");
    }
}

CProtocolHandlerThread::~CProtocolHandlerThread() {
    Stop();
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->UnRegVirtualClient(this);
    }
    if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
        monitor->RemoveMonitorPoint(this);
    }
}

void CProtocolHandlerThread::Stop() {
    StopThread();
    waitForThreadFinish();
}

void CProtocolHandlerThread::StopThread() {
    {
        olm::CMutexLockUtil lock(&m_queueMutex);
        m_bStopThread = true;
    }
    // Without this wake-up an idle thread would see the flag only when its wait times out, by
    // default after up to a second. Notifying outside the lock lets the woken thread take the
    // mutex at once.
    m_queueChanged.notify_all();
}

void CProtocolHandlerThread::InitProtocolFilter() {
    m_logFilter.insert("T_MSG_FILE_GET");
    m_logFilter.insert("T_MSG_PLUGIN_HEARTS_ACK");
}

void CProtocolHandlerThread::AddProtocolPacket(const std::string& envelope) {
    const long limit = QueueLimit();
    bool queued = false;
    {
        olm::CMutexLockUtil lock(&m_queueMutex);
        // An empty queue accepts an envelope of any size, as one larger than the budget could
        // otherwise never get in. With 60 MiB queued, a 3 MiB envelope fits under the 64 MiB
        // budget and a 5 MiB one is dropped.
        const bool fitsBudget =
            m_recvQueue.empty() || m_nQueuedBytes + envelope.size() <= kQueueByteBudget;
        if (static_cast<long>(m_recvQueue.size()) < limit && fitsBudget) {
            m_recvQueue.push_back(envelope);
            m_nQueuedBytes += envelope.size();
            queued = true;
        }
    }
    if (queued) {
        m_queueChanged.notify_one();
    } else {
        // Counted after the queue lock is released, so neither the host's counter nor the log
        // holds up the dispatch thread.
        CountDroppedPacket();
    }
}

// The host's counter keeps the running total across the process; without the
// service a local total keeps the logging rule working.
void CProtocolHandlerThread::CountDroppedPacket() {
    unsigned long total = 0;
    if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
        total = mt->AddExceptonInfo(kDropCounter, 1, true, true);
    } else {
        total = ++m_nLocalDropCount;
    }
    // Logs drops 1, 101, 201 and so on, so that a long overload does not flood the log.
    if (total % 100 == 1) {
        OLM_LOG(3, kLogSource, "network drop recv mess count %u", static_cast<unsigned>(total));
    }
}

// Registering the same pair twice keeps one entry and still returns true, so a handler is called
// once per message. The pointer is stored as given and not owned; it must stay valid until it is
// removed.
bool CProtocolHandlerThread::AddProtocolHandler(const std::string& type,
                                                IProtocolHandler* handler) {
    if (type.empty() || handler == nullptr) {
        return false;
    }
    olm::CMutexLockUtil lock(&m_handlerMutex);
    if (!IsRegistered(type, handler)) {
        m_handlers.emplace(type, handler); // after the entries already under `type`
        ++m_nRegistryVersion;
    }
    return true;
}

// Returns true even when no entry matched; false means an empty type or a null handler. A call
// from another thread waits while handlers run, so the handler may be destroyed once this returns.
bool CProtocolHandlerThread::RemoveProtocolHandler(const std::string& type,
                                                   IProtocolHandler* handler) {
    if (type.empty() || handler == nullptr) {
        return false;
    }
    olm::CMutexLockUtil lock(&m_handlerMutex);
    auto range = m_handlers.equal_range(type);
    for (auto it = range.first; it != range.second;) {
        if (it->second == handler) {
            it = m_handlers.erase(it);
            ++m_nRegistryVersion;
        } else {
            ++it;
        }
    }
    return true;
}

bool CProtocolHandlerThread::IsRegistered(const std::string& type, IProtocolHandler* handler) {
    auto range = m_handlers.equal_range(type);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == handler) {
            return true;
        }
    }
    return false;
}

void CProtocolHandlerThread::ReDistributePkt(std::string& type, std::string& data) {
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        ipc->SendIpcMsg(kClientName, type, data);
    }
    CallbackHandler(type, data);
}

// Handlers run from a snapshot so that a handler that (against the rules) changes
// the registry from within cannot invalidate the walk; an entry removed meanwhile
// is skipped, so removal still means "never called again".
void CProtocolHandlerThread::CallbackHandler(std::string& type, std::string& data) {
    olm::CMutexLockUtil lock(&m_handlerMutex);
    auto range = m_handlers.equal_range(type);
    if (range.first == range.second) {
        OLM_LOG(4, kLogSource, "ProtocolHandler Find NULL : %s",
                olm::CStringUtil::EscapeForLog(type).c_str());
        return;
    }
    std::vector<IProtocolHandler*> snapshot;
    for (auto it = range.first; it != range.second; ++it) {
        snapshot.push_back(it->second);
    }
    // A change under any type raises the version, and from then on each remaining handler is
    // looked up again before its call. While the version stands still, that lookup is saved. A
    // handler added during the walk is first called for the next message.
    const uint64_t version = m_nRegistryVersion;
    for (IProtocolHandler* handler : snapshot) {
        if (handler == nullptr || (m_nRegistryVersion != version && !IsRegistered(type, handler))) {
            continue;
        }
        // An exception stops here, so the handlers after this one still run and the dispatch
        // thread survives.
        try {
            handler->handler(data);
        } catch (const std::exception& e) {
            OLM_LOG(2, kLogSource, "ProtocolHandler %s threw: %s",
                    olm::CStringUtil::EscapeForLog(type).c_str(), e.what());
        } catch (...) {
            OLM_LOG(2, kLogSource, "ProtocolHandler %s threw",
                    olm::CStringUtil::EscapeForLog(type).c_str());
        }
    }
}

unsigned int CProtocolHandlerThread::NextPauseMs() {
    COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance();
    const bool busy = conf != nullptr && conf->IsHeavyModeEnabled() && !IsQueueEmpty();
    if (busy) {
        return kBusyPauseMs;
    }
    // A sleep ratio of 1 gives 100 ms, about ten envelopes a second at most; a ratio of 3 gives
    // 300 ms. The busy pause of 20 ms allows about fifty.
    return static_cast<unsigned int>(olm::CThreadUtil::GetSleepRatio()) * kIdlePauseMs;
}

bool CProtocolHandlerThread::IsQueueEmpty() {
    olm::CMutexLockUtil lock(&m_queueMutex);
    return m_recvQueue.empty();
}

bool CProtocolHandlerThread::TakeEnvelope(std::string& envelope) {
    olm::CMutexLockUtil lock(&m_queueMutex);
    if (m_recvQueue.empty()) {
        return false;
    }
    // The swap moves the text out without copying it under the lock. The size must be read from
    // `envelope` afterwards, because the list node then holds the caller's old string.
    envelope.swap(m_recvQueue.front());
    m_recvQueue.pop_front();
    m_nQueuedBytes -= envelope.size();
    return true;
}

void CProtocolHandlerThread::WaitForPacket(unsigned int maxMs) {
    if (m_idleWait) {
        m_idleWait(maxMs);
        return;
    }
    // The wait releases and retakes the mutex itself; the guard holds it around.
    olm::CMutexLockUtil lock(&m_queueMutex);
    // The predicate also covers a packet or stop that came before the wait began, and it sends
    // spurious wake-ups back to waiting.
    m_queueChanged.wait_for(
        m_queueMutex, std::chrono::milliseconds(maxMs),
        [this]() REQUIRES(m_queueMutex) { return m_bStopThread || !m_recvQueue.empty(); });
}

void CProtocolHandlerThread::Heartbeat() {
    if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
        monitor->SetThreadHeartbeat(m_nThreadId, "Protocol", kHeartbeatTimeoutSec);
    }
}

// An idle pass ends after its wait when nothing came; a packet that came is
// dispatched only after the full pause, as every other one.
bool CProtocolHandlerThread::RunOnce() {
    if (IsQueueEmpty()) {
        WaitForPacket(m_nIdleWaitMs);
        // Still empty means a timeout, an early return or a stop. The heartbeat goes out here too,
        // so a quiet connection does not look like a hung thread.
        if (IsQueueEmpty()) {
            Heartbeat();
            return false;
        }
    }
    // The pause comes before the take, so the envelope still counts against the queue limits
    // meanwhile. A packet that arrives 300 ms into the wait is dispatched at about 400 ms with a
    // 100 ms pause.
    m_sleep(NextPauseMs());
    Heartbeat();
    std::string envelope;
    if (!TakeEnvelope(envelope)) {
        return false;
    }
    Dispatch(envelope);
    return true;
}

void CProtocolHandlerThread::Dispatch(const std::string& envelope) {
    std::string type;
    std::string data;
    if (!CProtocol::Deserialize(envelope, type, data)) {
        OLM_LOG(2, kLogSource, "CProtocol::Deserialize Fail : %s",
                olm::CStringUtil::EscapeForLog(type).c_str());
        return;
    }
    // The filter silences only this log line; filtered types are still copied to IPC and handled.
    if (m_logFilter.count(type) == 0) {
        OLM_LOG(4, kLogSource, "GetMessage : %s", olm::CStringUtil::EscapeForLog(type).c_str());
    }
    if (CIpc* ipc = CSingleton<CIpc>::GetInstance()) {
        // A type such as T_MSG_X_WITH_OBJ_ID goes out under the second client name, any other
        // under the first.
        const bool objectMessage = olm::CStringUtil::stringEndWith(type, kObjIdSuffix, false);
        ipc->SendIpcMsg(objectMessage ? kObjIdClientName : kClientName, type, data);
    }
    CallbackHandler(type, data);
}

void CProtocolHandlerThread::run() {
    OLM_LOG(4, kLogSource, "CProtocolHandlerThread::run Enter");
    olm::CThreadUtil::SetThreadName("Protocol");
    // Must be set on this thread before the first pass, because Heartbeat reports under this id.
    m_nThreadId = olm::CThreadUtil::GetCurrentThreadId();
    // The flag is checked between passes, so a pass under way completes and envelopes still queued
    // after it are not dispatched.
    while (!m_bStopThread) {
        RunOnce();
    }
}

std::string CProtocolHandlerThread::GetMonitorInfo() {
    size_t length = 0;
    {
        olm::CMutexLockUtil lock(&m_queueMutex);
        length = m_recvQueue.size();
    }
    std::string text;
    olm::CStringUtil::strprintf(text, "NetWork==>RecvList size:%u", static_cast<unsigned>(length));
    return text;
}
