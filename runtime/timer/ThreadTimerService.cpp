#include "timer/ThreadTimerService.h"

#include <system_error>

#include "olm/LogMessage.h"
#include "olm/ThreadUtil.h"

namespace olm {

CThreadTimerService::~CThreadTimerService() {
    Stop();
}

unsigned long CThreadTimerService::Start(CTimerEvent* owner, unsigned long periodMs) {
    if (owner == nullptr) {
        return 0;
    }
    CPlainMutexLockUtil lock(&m_mutex);
    if (!EnsureThreadLocked()) {
        return 0;
    }
    Timer timer;
    timer.owner = owner;
    // A zero period would spin the thread; one millisecond is the finest step.
    timer.period = std::chrono::milliseconds(periodMs == 0 ? 1 : periodMs);
    timer.due = SteadyClock::now() + timer.period;
    const unsigned long id = m_nextId++;
    m_timers.emplace(id, timer);
    m_wake.notify_all();
    return id;
}

void CThreadTimerService::Kill(unsigned long id) {
    CPlainMutexLockUtil lock(&m_mutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return;
    }
    if (!it->second.running) {
        m_timers.erase(it);
        return;
    }
    it->second.dead = true;
    if (std::this_thread::get_id() == m_threadId) {
        return; // killed from its own callback: the loop erases it afterwards
    }
    // The wait releases and retakes the mutex itself; the guard holds it around.
    m_finished.wait(m_mutex,
                    [&]() REQUIRES(m_mutex) { return m_timers.find(id) == m_timers.end(); });
}

void CThreadTimerService::Stop() {
    std::thread thread;
    {
        CPlainMutexLockUtil lock(&m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        thread = std::move(m_thread);
    }
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach(); // the process exits from inside a callback
    } else {
        thread.join();
    }
}

bool CThreadTimerService::EnsureThreadLocked() {
    if (m_stopping) {
        return false;
    }
    if (m_thread.joinable()) {
        return true;
    }
    try {
        m_thread = std::thread([this] { Loop(); });
        m_threadId = m_thread.get_id();
        return true;
    } catch (const std::system_error& e) {
        OLM_LOG(OLM_LOG_FAIL, "TimerEvent", "can not start the timer thread: %s", e.what());
        return false;
    }
}

void CThreadTimerService::Loop() {
    CThreadUtil::SetThreadName("Timer");
    CPlainMutexLockUtil lock(&m_mutex);
    while (!m_stopping) {
        auto next = EarliestLocked();
        if (next == m_timers.end()) {
            m_wake.wait(m_mutex);
            continue;
        }
        // A copy: wait_until reads the time again after waking, when the entry may be gone.
        const SteadyClock::time_point due = next->second.due;
        if (SteadyClock::now() < due) {
            m_wake.wait_until(m_mutex, due);
            continue;
        }
        FireLocked(next->first);
    }
}

std::map<unsigned long, CThreadTimerService::Timer>::iterator
CThreadTimerService::EarliestLocked() {
    auto earliest = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (!it->second.dead &&
            (earliest == m_timers.end() || it->second.due < earliest->second.due)) {
            earliest = it;
        }
    }
    return earliest;
}

void CThreadTimerService::FireLocked(unsigned long id) {
    Timer& timer = m_timers.at(id);
    timer.running = true;
    CTimerEvent* owner = timer.owner;
    m_mutex.unlock();
    try {
        owner->timeEvent(id);
    } catch (...) {
        OLM_LOG(OLM_LOG_FAIL, "TimerEvent", "timer %lu callback threw", id);
    }
    m_mutex.lock();
    // The entry is still there: Kill from another thread waits for running to clear.
    auto it = m_timers.find(id);
    if (it != m_timers.end()) {
        it->second.running = false;
        if (it->second.dead) {
            m_timers.erase(it);
        } else {
            const SteadyClock::time_point now = SteadyClock::now();
            it->second.due += it->second.period;
            if (it->second.due <= now) {
                it->second.due = now + it->second.period;
            }
        }
    }
    m_finished.notify_all();
}

} // namespace olm
