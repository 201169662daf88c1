#pragma once

#include <map>
#include <set>
#include <string>

#include "olm/PlainMutexUtil.h"

// The uuids the server assigned, one per machine key (the BIOS uuid the agent
// sends), kept in DIR/uuids.json so that a machine keeps its uuid across
// requests and server restarts. Safe for concurrent callers.
class CUuidStore {
  public:
    static constexpr std::size_t kMaxEntries = 100000;

    // Loads DIR/uuids.json when present; false with a reason when it is unusable.
    bool Load(const std::string& dir, std::string& error);
    // The uuid of `machine`, assigned (and stored) on first sight. "" when the
    // store is full or cannot be written.
    std::string Assign(const std::string& machine);
    // True when `uuid` is one this server assigned.
    bool IsAssigned(const std::string& uuid);

  private:
    olm::CPlainMutexUtil m_mutex;
    std::string m_strPath GUARDED_BY(m_mutex);
    std::map<std::string, std::string> m_uuids GUARDED_BY(m_mutex);
    std::set<std::string> m_assigned GUARDED_BY(m_mutex); // the values of m_uuids
};
