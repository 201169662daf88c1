#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Export.h"
#include "olm/PlainMutexUtil.h"

// How the session to the management server stands, for `tarvo-ipc status` and
// the metrics file. The network module fills it at each change of its session
// (CSingleton<CSessionStatus>, absent when the host has not created it); the
// host adds what the module reports as health counters. Every operation takes
// the record's one lock and nothing else.
class OLM_API CSessionStatus {
  public:
    enum enState { STATE_CONNECTING, STATE_LOGGED_IN, STATE_DISCONNECTED };
    static constexpr int kPriorities = 5;
    // Why a message left the outgoing buffer without being sent. The refusals
    // come first: those messages were never queued.
    enum enDropReason {
        DROP_OVERSIZE,   // refused: larger than a frame or the whole buffer
        DROP_FULL,       // refused: no room, even after evicting lower priorities
        DROP_EMPTY,      // refused: empty type or data
        DROP_EVICTED,    // evicted to make room for a higher priority
        DROP_UNSENDABLE, // taken for sending, then found unsendable
        DROP_AGED,       // too old while disconnected
        DROP_DISCONNECT, // drop-on-disconnect, removed when the session ended
        DROP_REPLACED,   // an unsent login replaced by the next connection's own
        kDropReasons
    };

    // A copy of the record; times are wall-clock seconds, 0 = never.
    struct stSnapshot {
        enState state = STATE_DISCONNECTED;
        int64_t since = 0;
        std::string domain;
        int port = 0;
        std::string address;
        int64_t lastLogin = 0;
        int64_t nextAttempt = 0; // while disconnected
        uint64_t reconnects = 0;
        std::string lastError;
        uint64_t sent[kPriorities] = {};
        uint64_t dropped[kDropReasons][kPriorities] = {}; // since start, by reason
        uint64_t queueCount[kPriorities] = {};
        uint64_t queueBytes[kPriorities] = {};
        // counter name -> total since start: "send_failed", "read_failed",
        // "silent_server"
        std::map<std::string, uint64_t> totals;
        std::string machineUuid; // filled by Report from the host configuration
        // The durable send spool (all zero while it is off).
        bool spoolOn = false;
        uint64_t spoolCount[kPriorities] = {};
        uint64_t spoolBytes[kPriorities] = {};
        uint64_t spoolOldestAgeSec = 0;
        uint64_t spoolRestored = 0;    // found in the spool at start
        uint64_t spoolReplayed = 0;    // of those, sent since
        uint64_t spoolDroppedFull = 0; // for the spool's size limit
        uint64_t spoolDroppedAged = 0; // older than the spool's age limit
        uint64_t spoolWriteFailed = 0; // kept in memory only: the spool could not be written
    };

    CSessionStatus();
    virtual ~CSessionStatus() = default;

    // Module side.
    void SetConnecting(int64_t now);
    void SetConnected(const std::string& domain, int port, const std::string& address);
    void SetLoggedIn(int64_t now);
    void SetDisconnected(int64_t now, const std::string& reason, int64_t nextAttempt);
    void SetConnectFailed(int64_t now, const std::string& error, int64_t nextAttempt);
    // The lifetime counts of one priority's messages, as the buffer keeps them.
    void SetCounts(unsigned priority, uint64_t sent, const uint64_t (&dropped)[kDropReasons]);
    void SetQueue(unsigned priority, uint64_t count, uint64_t bytes);
    // The spool's fields of `spool` replace the record's.
    void SetSpool(const stSnapshot& spool);

    // Host side: adds the health counters the module reported (they are cleared
    // when read, so each report is a delta).
    void AddHealthCounters(const std::map<std::string, std::string>& counters);

    stSnapshot Snapshot();

    // Called after each change of state (connecting, logged in, disconnected),
    // on the module's thread that made it, with no lock of the record held; it
    // must return at once. An empty function removes it; once that returns, no
    // call is running or will start.
    void SetChangeListener(std::function<void()> listener);

    static const char* StateName(enState state);
    // "oversize", "full", "empty", "evicted", ...; the metrics' reason label.
    static const char* DropReasonName(enDropReason reason);
    static bool IsRefusal(enDropReason reason) { return reason <= DROP_EMPTY; }
    // The snapshot as one JSON object, with the local clients' names.
    static std::string ToJson(const stSnapshot& s, const std::vector<std::string>& localClients);
    // The snapshot as one fact a line, "name: value".
    static std::string ToText(const stSnapshot& s, const std::vector<std::string>& localClients);
    // What `tarvo-ipc status` prints: the instance's snapshot with the machine
    // uuid, as JSON or text; a record saying "no module" without an instance.
    static std::string Report(bool json, const std::vector<std::string>& localClients,
                              enState* state = nullptr);

    CSessionStatus(const CSessionStatus&) = delete;
    CSessionStatus& operator=(const CSessionStatus&) = delete;

  private:
    // True when the state changed (and `since` with it).
    bool SetState(enState state, int64_t now) REQUIRES(m_mutex);
    void NotifyChange() EXCLUDES(m_mutex);

    olm::CPlainMutexUtil m_mutex{olm::LockRank::kStatus};
    stSnapshot m_status GUARDED_BY(m_mutex);
    // Held while the listener runs, never together with m_mutex.
    olm::CPlainMutexUtil m_listenerMutex ACQUIRED_BEFORE(m_mutex){olm::LockRank::kStatusListener};
    std::function<void()> m_listener GUARDED_BY(m_listenerMutex);
};
