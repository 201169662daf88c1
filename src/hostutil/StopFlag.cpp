/*
 * Keeps one process-wide flag that is polled through IsRaised, slept on through PauseUnlessRaised
 * and passed on to the HTTP layer whenever it changes.
 */
#include "hostutil/StopFlag.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "olm/HttpInstance.h"

namespace {

// `raised` is atomic; the mutex only pairs the waits with the wake-up.
struct StopState {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> raised{false};
};

StopState& State() {
    static StopState state;
    return state;
}

} // namespace

void CStopFlag::Raise() {
    StopState& state = State();
    {
        // Changing the flag under the lock closes the gap between a waiter's test and its sleep,
        // in which the wake-up would be lost.
        std::lock_guard<std::mutex> lock(state.mutex);
        state.raised = true;
    }
    olm::SetHttpTransfersAborted(true);
    state.wake.notify_all();
}

void CStopFlag::Clear() {
    StopState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.raised = false;
    olm::SetHttpTransfersAborted(false);
}

bool CStopFlag::IsRaised() {
    return State().raised.load();
}

bool CStopFlag::PauseUnlessRaised(std::chrono::milliseconds timeout) {
    StopState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    // wait_for returns the predicate's final value, so a full timeout with the flag down gives
    // true.
    return !state.wake.wait_for(lock, timeout, [&] { return state.raised.load(); });
}
