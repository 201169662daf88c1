#pragma once

#include <chrono>

// The process-wide stop signal of the module's slow work (uuid request,
// certificate download, updater restart). Raised when the session's teardown
// begins: running HTTP transfers end at once and pauses return early. Cleared
// again when the teardown is over, so a later session starts afresh.
class CStopFlag {
  public:
    static void Raise();
    static void Clear();
    static bool IsRaised();
    // Waits up to `timeout`; false at once (or as soon as) the flag is raised.
    static bool PauseUnlessRaised(std::chrono::milliseconds timeout);
};
