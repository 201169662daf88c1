#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

#include "host/IpcClientPriIntf.h"
#include "host/Monitor.h"
#include "interface/ProtocolHandler.h"
#include "olm/MutexUtil.h"
#include "olm/ThreadUtil.h"

// The inbound dispatch thread "Protocol": takes received envelopes from a bounded
// queue one per pass, at a measured pace, decodes them, copies them to local IPC
// clients and calls the handlers registered for their type, in registration
// order. The queue lock and the handler lock are never held together; the handler
// lock is held while handlers run, so a removed handler is never called again.
// With an empty queue the thread blocks until a packet arrives (at most
// kIdleWaitMs, so the monitor heartbeat keeps coming); every dispatch is still
// preceded by the full pause, so the rate never exceeds one per pause.
class CProtocolHandlerThread : public olm::CThreadUtil,
                               public CIpcClientPriIntf,
                               public IMonitorInfo {
  public:
    // How a pass pauses; the default is olm::CToolUtil::msleep.
    using SleepFunction = std::function<void(unsigned int ms)>;
    // How an idle pass waits for a packet; it may return early. The default blocks on
    // the queue until a packet is queued, the thread is told to stop, or maxMs pass.
    using IdleWaitFunction = std::function<void(unsigned int maxMs)>;

    static constexpr long kQueueBase = 5000;
    // Bytes of envelope text the receive queue holds at most. The count limit alone
    // would let 5000 frames of up to 5 MiB each take 25 GiB.
    static constexpr std::size_t kQueueByteBudget = 64u << 20;
    static constexpr unsigned int kBusyPauseMs = 20;
    static constexpr unsigned int kIdlePauseMs = 100;  // times the runtime's sleep ratio
    static constexpr unsigned int kIdleWaitMs = 10000; // longest wait with an empty queue

    // Starts the dispatch thread at once.
    CProtocolHandlerThread();
    // Pauses through `sleep` and idles through `idleWait` (empty: the blocking wait);
    // starts the thread only when `launchThread` is set, so a test can drive passes
    // itself with RunOnce.
    CProtocolHandlerThread(SleepFunction sleep, bool launchThread,
                           IdleWaitFunction idleWait = IdleWaitFunction());
    ~CProtocolHandlerThread() override;

    // Network thread: queue one envelope text (dropped and counted when full).
    void AddProtocolPacket(const std::string& envelope);
    bool AddProtocolHandler(const std::string& type, IProtocolHandler* handler);
    bool RemoveProtocolHandler(const std::string& type, IProtocolHandler* handler);
    // Re-injects a message: IPC copy, then the handlers, on the caller's thread.
    void ReDistributePkt(std::string& type, std::string& data);
    void CallbackHandler(std::string& type, std::string& data);
    void InitProtocolFilter();

    // One pass of the thread body (tests call it directly): with an empty queue, wait
    // for a packet; when one is there, pause; heartbeat; dispatch at most one
    // envelope. Returns whether an envelope was taken.
    bool RunOnce();
    // The longest the blocking idle wait lasts (default kIdleWaitMs).
    void SetIdleWaitMs(unsigned int ms) { m_nIdleWaitMs = ms; }
    // The pause the next pass takes: short in heavy mode with a backlog.
    unsigned int NextPauseMs();

    // Tells the thread to stop and waits for it; a handler running returns first.
    void Stop();

    // olm::CThreadUtil
    void run() override;
    // IMonitorInfo
    std::string GetMonitorInfo() override;

    CProtocolHandlerThread(const CProtocolHandlerThread&) = delete;
    CProtocolHandlerThread& operator=(const CProtocolHandlerThread&) = delete;

  private:
    void Setup(bool launchThread);
    bool TakeEnvelope(std::string& envelope);
    bool IsQueueEmpty();
    void WaitForPacket(unsigned int maxMs);
    void Heartbeat();
    void StopThread();
    void Dispatch(const std::string& envelope);
    void CountDroppedPacket();
    bool IsRegistered(const std::string& type, IProtocolHandler* handler) REQUIRES(m_handlerMutex);

    SleepFunction m_sleep;
    IdleWaitFunction m_idleWait;
    std::atomic<unsigned int> m_nIdleWaitMs{kIdleWaitMs};
    olm::CMutexUtil m_handlerMutex;
    std::multimap<std::string, IProtocolHandler*> m_handlers GUARDED_BY(m_handlerMutex);
    uint64_t m_nRegistryVersion GUARDED_BY(m_handlerMutex) = 0;
    olm::CMutexUtil m_queueMutex;
    std::condition_variable_any m_queueChanged; // a packet was queued or the thread stops
    std::list<std::string> m_recvQueue GUARDED_BY(m_queueMutex);
    std::size_t m_nQueuedBytes GUARDED_BY(m_queueMutex) = 0;
    std::set<std::string> m_logFilter;               // written only by the constructor
    std::atomic<bool> m_bStopThread{false};          // set under m_queueMutex, so no wait misses it
    std::atomic<unsigned long> m_nLocalDropCount{0}; // when the host has no counter service
    unsigned int m_nThreadId = 0;                    // the dispatch thread's own
};
