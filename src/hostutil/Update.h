#pragma once

#include <chrono>
#include <functional>
#include <string>

// The agent's updater, an executable of the update directory: finds it running,
// stops it and starts it again. Only processes whose executable is the update
// directory's updater count: the same file (also through a link), or the same
// path replaced on disk since. A same-named program elsewhere is never
// signalled, and the updater this process starts is reaped, so no zombie stays.
class CUpdate {
  public:
    static bool GetUpdateDirPath(std::string& dir);
    // True when no updater runs or every one was stopped.
    static bool KillUpdate();
    // True when exactly one updater runs; more than one are all stopped.
    static bool IsUpdateRunning();
    // Restarts the updater and waits (up to 15 pauses) until the new one runs and
    // has written both marker files. Ends early, false, when the module stops.
    static bool RunUpdate();

    // The restart after a domain change (running check, stop, start and wait) on a
    // thread of its own, so its wait never holds the caller's locks. A restart
    // asked while one is under way is merged into it.
    static void RestartInBackground();
    // Waits for the background restart to end (it ends within about a second once
    // the module's stop flag is raised).
    static void JoinBackgroundRestart();

    // The pause between two polls of RunUpdate; false ends the wait. Empty
    // restores the default (2 s, ended by the stop flag).
    using PollPause = std::function<bool()>;
    static void SetPollPauseForTest(PollPause pause);
    // The cgroup.procs file a started updater joins instead of the machine's;
    // null restores the one found in the mount table (or, for tests that run the
    // whole host, the file named by TARVO_UPDATER_CGROUP_PROCS_FOR_TEST).
    static void SetCgroupPathForTest(const std::string* path);
};
