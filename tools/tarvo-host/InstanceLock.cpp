#include "InstanceLock.h"

CInstanceLock::Result CInstanceLock::Acquire(const std::string& runDir, pid_t& holder,
                                             std::string& error) {
    switch (m_lock.Acquire(runDir + "/tarvo-host.pid", holder, error)) {
    case olm::CFileLock::kTaken:
        break;
    case olm::CFileLock::kHeldByOther:
        return kHeldByOther;
    case olm::CFileLock::kFailed:
        return kFailed;
    }
    if (!m_lock.WriteOwnPid(error)) {
        m_lock.Release();
        return kFailed;
    }
    return kTaken;
}
