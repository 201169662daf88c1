#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/Export.h"
#include "olm/PlainMutexUtil.h"

// Common error codes reported to the health-counter service.
enum TARVO_COMMON_ERROR {
    TARVO_COMMON_ERROR_UUID_AFTER_CACHED_CONNECT = 1,
    TARVO_COMMON_ERROR_SN_DIFFERS_FROM_BIOS_UUID = 4,
    TARVO_COMMON_ERROR_META_SN_DIFFERS = 5,
};

// A source of health counters.
class OLM_API IMtInfo {
  public:
    virtual ~IMtInfo() = default;
    virtual bool GetExceptionInfo(std::map<std::string, std::string>& out) = 0;
};

// The health-counter service (CSingleton<CMtIntf>). UnRegMtInfoCallback returns
// only when no poll of that source is running.
class OLM_API CMtIntf {
  public:
    virtual ~CMtIntf() = default;
    virtual void RegMtInfoCallback(IMtInfo* source);
    virtual void UnRegMtInfoCallback(IMtInfo* source);
    // Adds `count` to the named counter; the flags are not used.
    // Adds `count` to the named counter and returns its running total.
    virtual unsigned long AddExceptonInfo(const std::string& name, unsigned long count, bool a,
                                          bool b);
    // Counts the code under the counter "common_error_<code>".
    virtual void AddCommonError(TARVO_COMMON_ERROR code);
    // Polls every source and returns what they report together with the counters
    // collected so far.
    std::map<std::string, std::string> Collect();
    unsigned long GetCounter(const std::string& name);

  private:
    // Held while the sources are polled, so removal waits for a running poll.
    olm::CPlainMutexUtil m_mutex;
    std::vector<IMtInfo*> m_sources GUARDED_BY(m_mutex);
    // Counters have their own lock: a source may add counters while polled.
    olm::CPlainMutexUtil m_counterMutex;
    std::map<std::string, unsigned long> m_counters GUARDED_BY(m_counterMutex);
};
