/*
 * Holds a few settings under one mutex and a list of receivers under another. SetValues replaces
 * the settings in one step but tells nobody; NotifyAll is the separate call that reaches the
 * receivers, so it belongs after SetValues. Receivers are raw pointers and must be removed before
 * they are destroyed.
 */
#include "host/OnlineClientConf.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "olm/LogMessage.h"

void COnlineClientConf::AddNotify(IOnlineClientConfNotify* notify) {
    if (notify == nullptr) {
        return;
    }
    olm::CMutexLockUtil lock(&m_notifyMutex);
    if (std::find(m_notify.begin(), m_notify.end(), notify) == m_notify.end()) {
        m_notify.push_back(notify);
    }
}

void COnlineClientConf::RemoveNotify(IOnlineClientConfNotify* notify) {
    olm::CMutexLockUtil lock(&m_notifyMutex);
    m_notify.erase(std::remove(m_notify.begin(), m_notify.end(), notify), m_notify.end());
}

long COnlineClientConf::CalcMaxCountWithQueueSizeRatio(long base) {
    double ratio = 1.0;
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        ratio = m_ratio;
    }
    const double scaled = static_cast<double>(base) * ratio;
    // The negated test also catches NaN. The result is at least 1: base 3 with ratio 0.25 gives
    // 0.75, hence 1.
    if (!(scaled >= 1.0)) {
        return 1;
    }
    // LONG_MAX can round up as a double, so equality must be clamped too before the cast.
    if (scaled >= static_cast<double>(LONG_MAX)) {
        return LONG_MAX;
    }
    return static_cast<long>(scaled);
}

bool COnlineClientConf::IsHeavyModeEnabled() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_heavy;
}

uint64_t COnlineClientConf::GetCertSwitch() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_certSwitch;
}

uint64_t COnlineClientConf::GetCacheMode() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_cacheMode;
}

void COnlineClientConf::SetValues(double queueSizeRatio, bool heavyMode, uint64_t certSwitch,
                                  uint64_t cacheMode) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    // A ratio that is NaN, infinite, zero or negative becomes 1.0, which leaves the base unscaled.
    m_ratio = (std::isfinite(queueSizeRatio) && queueSizeRatio > 0) ? queueSizeRatio : 1.0;
    m_heavy = heavyMode;
    m_certSwitch = certSwitch;
    m_cacheMode = cacheMode;
}

void COnlineClientConf::NotifyAll() {
    olm::CMutexLockUtil lock(&m_notifyMutex);
    // Iterates over a copy, since RemoveNotify called from OnUpdate changes m_notify and would
    // invalidate the iterators.
    const std::vector<IOnlineClientConfNotify*> receivers = m_notify;
    for (IOnlineClientConfNotify* receiver : receivers) {
        // A receiver may have removed another one from its OnUpdate.
        if (std::find(m_notify.begin(), m_notify.end(), receiver) == m_notify.end()) {
            continue;
        }
        try {
            receiver->OnUpdate();
        } catch (...) {
            OLM_LOG(2, "OnlineClientConf", "online configuration receiver failed");
        }
    }
}
