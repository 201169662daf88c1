/*
 * Merges exception data from registered sources with counters kept here into one map of names to
 * texts. Sources and counters have separate mutexes, and Collect takes them one after the other,
 * not both at once. Sources are held as raw pointers, so they must be unregistered before they are
 * destroyed.
 */
#include "host/MtIntf.h"

#include <algorithm>

void CMtIntf::RegMtInfoCallback(IMtInfo* source) {
    if (source == nullptr) {
        return;
    }
    olm::CPlainMutexLockUtil lock(&m_mutex);
    if (std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end()) {
        m_sources.push_back(source);
    }
}

void CMtIntf::UnRegMtInfoCallback(IMtInfo* source) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
}

unsigned long CMtIntf::AddExceptonInfo(const std::string& name, unsigned long count, bool /*a*/,
                                       bool /*b*/) {
    olm::CPlainMutexLockUtil lock(&m_counterMutex);
    // A new name starts from 0, so its first call returns count itself.
    return m_counters[name] += count;
}

void CMtIntf::AddCommonError(TARVO_COMMON_ERROR code) {
    AddExceptonInfo("common_error_" + std::to_string(static_cast<int>(code)), 1, false, false);
}

std::map<std::string, std::string> CMtIntf::Collect() {
    std::map<std::string, std::string> result;
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        for (IMtInfo* source : m_sources) {
            std::map<std::string, std::string> reported;
            try {
                source->GetExceptionInfo(reported);
            } catch (...) {
                continue;
            }
            // insert keeps an existing entry, so the source registered first wins a shared name;
            // the counters below overwrite either.
            result.insert(reported.begin(), reported.end());
        }
    }
    olm::CPlainMutexLockUtil lock(&m_counterMutex);
    for (const auto& [name, count] : m_counters) {
        result[name] = std::to_string(count);
    }
    return result;
}

unsigned long CMtIntf::GetCounter(const std::string& name) {
    olm::CPlainMutexLockUtil lock(&m_counterMutex);
    auto it = m_counters.find(name);
    return it == m_counters.end() ? 0 : it->second;
}
