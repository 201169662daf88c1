/*
 * Runs run() on one worker thread per object, and also offers random bytes, thread names and ids,
 * and a process-wide sleep ratio. startThread and waitForThreadFinish share the mutex in Impl,
 * while IsThreadRunning reads just the atomic flag. A run that has ended stays joinable until the
 * next start, a wait or the destructor joins it.
 */
#include "olm/ThreadUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "olm/LogMessage.h"
#include "olm/PlainMutexUtil.h"

namespace olm {
namespace {

// Linux allows 16 bytes including the ending zero, and pthread_setname_np rejects a longer name
// instead of cutting it.
constexpr std::size_t kMaxThreadNameChars = 15;

std::atomic<int> g_sleepRatio{1};

// /dev/urandom, for kernels without getrandom(2).
bool ReadUrandom(unsigned char* buf, std::size_t len) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == len;
}

} // namespace

struct CThreadUtil::Impl {
    CPlainMutexUtil mutex; // serialises start and join
    std::thread thread GUARDED_BY(mutex);
    // Shared with the thread, which clears it after run() even if run() destroyed this object.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

CThreadUtil::CThreadUtil() : m_impl(new Impl) {}

CThreadUtil::~CThreadUtil() {
    waitForThreadFinish();
    {
        CPlainMutexLockUtil lock(&m_impl->mutex);
        // Still joinable here means the wait above was skipped because this is the worker itself.
        // Destroying a joinable std::thread would call std::terminate.
        if (m_impl->thread.joinable()) {
            m_impl->thread.detach(); // destroyed from its own run()
        }
    }
    delete m_impl;
}

bool CThreadUtil::startThread() {
    CPlainMutexLockUtil lock(&m_impl->mutex);
    if (m_impl->running->load()) {
        return false;
    }
    if (m_impl->thread.joinable()) {
        if (m_impl->thread.get_id() == std::this_thread::get_id()) {
            return false;
        }
        m_impl->thread.join(); // an earlier run that has ended
    }
    std::shared_ptr<std::atomic<bool>> running = m_impl->running;
    // Set before the thread exists: a very short run could otherwise clear the flag first and then
    // have it set to true with nothing running.
    running->store(true);
    try {
        m_impl->thread = std::thread([this, running] {
            // An exception that left the thread function would end the whole process.
            try {
                run();
            } catch (const std::exception& e) {
                OLM_LOG(OLM_LOG_FAIL, "ThreadUtil", "thread ended by exception: %s", e.what());
            } catch (...) {
                OLM_LOG(OLM_LOG_FAIL, "ThreadUtil", "thread ended by exception");
            }
            running->store(false);
        });
    } catch (const std::exception& e) {
        running->store(false);
        OLM_LOG(OLM_LOG_FAIL, "ThreadUtil", "can not start thread: %s", e.what());
        return false;
    }
    return true;
}

bool CThreadUtil::IsThreadRunning() const {
    return m_impl->running->load();
}

// Does nothing if no thread was started or if called from run(), since a thread can't join itself.
// The mutex is held during the join, so a start from another thread waits too.
void CThreadUtil::waitForThreadFinish() {
    CPlainMutexLockUtil lock(&m_impl->mutex);
    if (m_impl->thread.joinable() && m_impl->thread.get_id() != std::this_thread::get_id()) {
        m_impl->thread.join();
    }
}

void CThreadUtil::SetThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameChars).c_str());
}

unsigned int CThreadUtil::GetCurrentThreadId() {
    return static_cast<unsigned int>(::syscall(SYS_gettid));
}

// The mask drops the sign bit, giving 0 to 2147483647. Failure also returns 0, so callers can't
// tell it from a drawn 0.
int CThreadUtil::GetRandom() {
    unsigned int value = 0;
    if (!GetRandomBytes(reinterpret_cast<unsigned char*>(&value), sizeof(value))) {
        OLM_LOG(OLM_LOG_FAIL, "ThreadUtil", "random generator failed");
        return 0;
    }
    return static_cast<int>(value & 0x7fffffffu);
}

// On false the buffer may be partly filled and must not be used as random data.
bool CThreadUtil::GetRandomBytes(unsigned char* buf, std::size_t len) {
    if (len == 0) {
        return true;
    }
    if (buf == nullptr) {
        return false;
    }
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::getrandom(buf + done, len - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == ENOSYS) {
            // Only the part not yet filled is requested.
            return ReadUrandom(buf + done, len - done);
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int CThreadUtil::GetSleepRatio() {
    return g_sleepRatio.load();
}

void CThreadUtil::SetSleepRatio(int ratio) {
    // A ratio below 1 would turn pauses into busy loops.
    g_sleepRatio.store(ratio < 1 ? 1 : ratio);
}

} // namespace olm
