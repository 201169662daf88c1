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
    JoinEndedLocked();
    Lane* lane = LaneForLocked(owner);
    if (lane == nullptr) {
        return 0;
    }
    Timer timer;
    // A zero period would spin the thread; one millisecond is the finest step.
    timer.period = std::chrono::milliseconds(periodMs == 0 ? 1 : periodMs);
    timer.due = SteadyClock::now() + timer.period;
    const unsigned long id = m_nextId++;
    lane->timers.emplace(id, timer);
    m_ownerOf.emplace(id, owner);
    lane->wake.notify_all();
    return id;
}

void CThreadTimerService::Kill(unsigned long id) {
    CPlainMutexLockUtil lock(&m_mutex);
    auto owner = m_ownerOf.find(id);
    if (owner == m_ownerOf.end()) {
        return;
    }
    Lane& lane = *m_lanes.at(owner->second);
    Timer& timer = lane.timers.at(id);
    if (!timer.running) {
        EraseLocked(lane, id);
        lane.wake.notify_all(); // a lane left without timers ends its thread
        return;
    }
    timer.dead = true;
    if (std::this_thread::get_id() == lane.threadId) {
        return; // killed from its own owner's callback: the loop erases it afterwards
    }
    // The wait releases and retakes the mutex itself; the guard holds it around.
    m_finished.wait(m_mutex,
                    [&]() REQUIRES(m_mutex) { return m_ownerOf.find(id) == m_ownerOf.end(); });
}

void CThreadTimerService::Stop() {
    std::vector<std::thread> threads;
    {
        CPlainMutexLockUtil lock(&m_mutex);
        m_stopping = true;
        for (auto& [owner, lane] : m_lanes) {
            lane->wake.notify_all();
            if (lane->thread.joinable()) {
                threads.push_back(std::move(lane->thread));
            }
        }
        for (std::thread& ended : m_ended) {
            threads.push_back(std::move(ended));
        }
        m_ended.clear();
    }
    for (std::thread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach(); // the process exits from inside a callback
        } else {
            thread.join();
        }
    }
}

CThreadTimerService::Lane* CThreadTimerService::LaneForLocked(CTimerEvent* owner) {
    if (m_stopping) {
        return nullptr;
    }
    auto found = m_lanes.find(owner);
    if (found != m_lanes.end()) {
        return found->second.get();
    }
    auto lane = std::make_unique<Lane>();
    Lane* raw = lane.get();
    try {
        raw->thread = std::thread([this, owner, raw] { Loop(owner, raw); });
    } catch (const std::system_error& e) {
        OLM_LOG(OLM_LOG_FAIL, "TimerEvent", "can not start a timer thread: %s", e.what());
        return nullptr;
    }
    raw->threadId = raw->thread.get_id();
    m_lanes.emplace(owner, std::move(lane));
    return raw;
}

void CThreadTimerService::JoinEndedLocked() {
    for (std::thread& ended : m_ended) {
        ended.join();
    }
    m_ended.clear();
}

void CThreadTimerService::Loop(CTimerEvent* owner, Lane* lane) {
    CThreadUtil::SetThreadName("Timer");
    CPlainMutexLockUtil lock(&m_mutex);
    while (!m_stopping) {
        auto next = EarliestOf(*lane);
        if (next == lane->timers.end()) {
            // Every timer is gone (a dead one is erased once its callback returns).
            m_ended.push_back(std::move(lane->thread));
            m_lanes.erase(owner);
            return;
        }
        // A copy: wait_until reads the time again after waking, when the entry may be gone.
        const SteadyClock::time_point due = next->second.due;
        if (SteadyClock::now() < due) {
            lane->wake.wait_until(m_mutex, due);
            continue;
        }
        FireLocked(owner, *lane, next->first);
    }
}

std::map<unsigned long, CThreadTimerService::Timer>::iterator
CThreadTimerService::EarliestOf(Lane& lane) {
    auto earliest = lane.timers.end();
    for (auto it = lane.timers.begin(); it != lane.timers.end(); ++it) {
        if (!it->second.dead &&
            (earliest == lane.timers.end() || it->second.due < earliest->second.due)) {
            earliest = it;
        }
    }
    return earliest;
}

void CThreadTimerService::FireLocked(CTimerEvent* owner, Lane& lane, unsigned long id) {
    lane.timers.at(id).running = true;
    m_mutex.unlock();
    try {
        owner->timeEvent(id);
    } catch (...) {
        OLM_LOG(OLM_LOG_FAIL, "TimerEvent", "timer %lu callback threw", id);
    }
    m_mutex.lock();
    // The entry is still there: Kill from another thread waits for running to clear.
    Timer& timer = lane.timers.at(id);
    timer.running = false;
    if (timer.dead) {
        EraseLocked(lane, id);
    } else {
        const SteadyClock::time_point now = SteadyClock::now();
        timer.due += timer.period;
        if (timer.due <= now) {
            timer.due = now + timer.period;
        }
    }
    m_finished.notify_all();
}

void CThreadTimerService::EraseLocked(Lane& lane, unsigned long id) {
    lane.timers.erase(id);
    m_ownerOf.erase(id);
}

} // namespace olm
