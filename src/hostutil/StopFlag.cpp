#include "hostutil/StopFlag.h"

#include <condition_variable>
#include <mutex>

#include "olm/HttpInstance.h"

namespace {

struct StopState {
    std::mutex mutex;
    std::condition_variable wake;
    bool raised = false; // guarded by mutex
};

StopState& State() {
    static StopState state;
    return state;
}

} // namespace

void CStopFlag::Raise() {
    StopState& state = State();
    {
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
    StopState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.raised;
}

bool CStopFlag::PauseUnlessRaised(std::chrono::milliseconds timeout) {
    StopState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return !state.wake.wait_for(lock, timeout, [&] { return state.raised; });
}
