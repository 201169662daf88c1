#include "DirLock.h"

bool CDirLock::Acquire(const std::string& dir, std::string& error) {
    const std::string path = dir + "/server.lock";
    pid_t holder = 0;
    switch (m_lock.Acquire(path, holder, error)) {
    case olm::CFileLock::kTaken:
        return true;
    case olm::CFileLock::kHeldByOther:
        error =
            "another tarvo-refserver is running with --dir " + dir + " (" + path + " is locked)";
        return false;
    case olm::CFileLock::kFailed:
        break;
    }
    return false;
}
