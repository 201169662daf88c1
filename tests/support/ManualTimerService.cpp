/*
 * Keeps timers in a map by id and fires them from Advance, which picks the earliest due timer,
 * moves the clock to it and runs its callback with m_mutex released. The running and dead flags
 * carry a timer through that unlocked stretch: Kill marks a running timer, and FireLocked erases
 * it afterwards and wakes the threads waiting in Kill.
 */
#include "support/ManualTimerService.h"

namespace tarvo_test {

unsigned long ManualTimerService::Start(olm::CTimerEvent* owner, unsigned long periodMs) {
    if (owner == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Timer timer;
    timer.owner = owner;
    timer.periodMs = periodMs == 0 ? 1 : periodMs; // as the real service: never a zero step
    timer.dueMs = m_clock.TickMs() + static_cast<int64_t>(timer.periodMs);
    const unsigned long id = m_nextId++;
    m_timers.emplace(id, timer);
    m_fireCounts[id] = 0;
    return id;
}

void ManualTimerService::Kill(unsigned long id) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return;
    }
    if (!it->second.running) {
        m_timers.erase(it);
        return;
    }
    // A running timer stays in the map until FireLocked has its lock back. Waiting here on the
    // firing thread would deadlock, because the callback that called Kill could never return.
    it->second.dead = true;
    if (std::this_thread::get_id() == m_firingThread) {
        return;
    }
    m_finished.wait(lock, [&] { return m_timers.find(id) == m_timers.end(); });
}

void ManualTimerService::Advance(int64_t ms) {
    if (ms < 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // With a period of 1000 started at tick 1000000, Advance(2500) has target 1002500: it fires at
    // 1001000 and 1002000, then the rest of 500 is added and the next due time is 1003000.
    const int64_t targetMs = m_clock.TickMs() + ms;
    for (auto next = NextDueLocked(targetMs); next != m_timers.end();
         next = NextDueLocked(targetMs)) {
        const int64_t step = next->second.dueMs - m_clock.TickMs();
        // The due time may already lie behind the clock if a callback or the test moved it; the
        // timer then fires without turning the clock back.
        if (step > 0) {
            m_clock.Advance(step);
        }
        FireLocked(lock, next->first);
    }
    const int64_t rest = targetMs - m_clock.TickMs();
    if (rest > 0) {
        m_clock.Advance(rest);
    }
}

std::size_t ManualTimerService::ActiveCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (const auto& entry : m_timers) {
        count += entry.second.dead ? 0 : 1;
    }
    return count;
}

bool ManualTimerService::IsActive(unsigned long id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    return it != m_timers.end() && !it->second.dead;
}

unsigned long ManualTimerService::PeriodOf(unsigned long id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    return it != m_timers.end() && !it->second.dead ? it->second.periodMs : 0;
}

unsigned long ManualTimerService::FireCount(unsigned long id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fireCounts.find(id);
    return it != m_fireCounts.end() ? it->second : 0;
}

ManualTimerService::TimerMap::iterator ManualTimerService::NextDueLocked(int64_t untilMs) {
    auto next = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        const Timer& t = it->second;
        if (t.dead || t.running || t.dueMs > untilMs) {
            continue;
        }
        if (next == m_timers.end() || t.dueMs < next->second.dueMs) {
            next = it; // ties keep the lower id, i.e. start order
        }
    }
    return next;
}

void ManualTimerService::FireLocked(std::unique_lock<std::mutex>& lock, unsigned long id) {
    Timer& timer = m_timers.at(id);
    timer.running = true;
    ++m_fireCounts[id];
    olm::CTimerEvent* owner = timer.owner;
    // A callback may itself call Advance, so the outer firing thread is put back afterwards rather
    // than cleared.
    const std::thread::id previousFiring = m_firingThread;
    m_firingThread = std::this_thread::get_id();
    lock.unlock();
    owner->timeEvent(id);
    lock.lock();
    m_firingThread = previousFiring;
    auto it = m_timers.find(id);
    if (it != m_timers.end()) {
        it->second.running = false;
        if (it->second.dead) {
            m_timers.erase(it);
        } else {
            // Counting from the old due time, not from the current tick, keeps the period free of
            // drift.
            it->second.dueMs += static_cast<int64_t>(it->second.periodMs);
        }
    }
    m_finished.notify_all();
}

ScopedTimerService::ScopedTimerService(olm::ITimerService& service) {
    olm::SetTimerServiceForTest(&service);
}

ScopedTimerService::~ScopedTimerService() {
    olm::SetTimerServiceForTest(nullptr);
}

} // namespace tarvo_test
