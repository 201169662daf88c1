#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Export.h"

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

// The health-counter service (CSingleton<CMtIntf>).
class OLM_API CMtIntf {
public:
    virtual ~CMtIntf() = default;
    virtual void RegMtInfoCallback(IMtInfo* source);
    virtual void UnRegMtInfoCallback(IMtInfo* source);
    virtual void AddExceptonInfo(const std::string& name, unsigned long count, bool a, bool b);
    virtual void AddCommonError(TARVO_COMMON_ERROR code);
    // Polls every source and returns the counters collected so far.
    std::map<std::string, std::string> Collect();
    unsigned long GetCounter(const std::string& name);

private:
    std::mutex m_mutex;
    std::vector<IMtInfo*> m_sources;                 // guarded by m_mutex
    std::map<std::string, unsigned long> m_counters; // guarded by m_mutex
};
