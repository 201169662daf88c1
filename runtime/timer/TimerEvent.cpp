#include "olm/TimerEvent.h"

#include <atomic>
#include <cstdint>

#include <openssl/crypto.h>

#include "timer/ThreadTimerService.h"
#include "timer/TimerRegistry.h"

namespace olm {
namespace {

std::atomic<ITimerService*> g_serviceOverride{nullptr};

// Stops the default service's thread when the process exits. The service itself
// is never destroyed, so owners destroyed later can still kill their timers.
struct StopAtExit {
    CThreadTimerService* service;
    ~StopAtExit() { service->Stop(); }
};

ITimerService& DefaultService() {
    // OpenSSL frees a thread's state when the thread ends, but only until its own
    // exit handler has run. Initialising it before StopAtExit is registered makes
    // that handler run after the timer thread, whose callbacks use the ciphers, has
    // been joined; otherwise that thread's state leaks at every exit. (Options 0
    // would return at once without registering the handler.)
    constexpr uint64_t kOpensslInit = OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
    static const bool opensslReady = OPENSSL_init_crypto(kOpensslInit, nullptr) == 1;
    (void)opensslReady;
    static CThreadTimerService* service = new CThreadTimerService;
    static StopAtExit stopper{service};
    return *service;
}

} // namespace

ITimerService& TimerService() {
    ITimerService* installed = g_serviceOverride.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : DefaultService();
}

void SetTimerServiceForTest(ITimerService* service) {
    ITimerService* previous = g_serviceOverride.exchange(service, std::memory_order_acq_rel);
    if (previous != nullptr && previous != service) {
        CTimerRegistry::Instance().ForgetService(previous);
    }
}

CTimerEvent::~CTimerEvent() {
    // A callback still running may start a timer before it returns: repeat until none is left.
    for (;;) {
        auto timers = CTimerRegistry::Instance().TakeAll(this);
        if (timers.empty()) {
            return;
        }
        for (const auto& [id, service] : timers) {
            service->Kill(id);
        }
    }
}

unsigned long CTimerEvent::startTimer(unsigned long periodMs, unsigned long /*magic*/) {
    try {
        return CTimerRegistry::Instance().Start(this, periodMs);
    } catch (...) {
        return 0;
    }
}

void CTimerEvent::killTimer(unsigned long id) {
    if (ITimerService* service = CTimerRegistry::Instance().Take(this, id)) {
        service->Kill(id);
    }
}

unsigned long CTimerEvent::StringToMagicNum(const std::string& name) {
    // FNV-1a, 32 bits: stable across runs and builds.
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

} // namespace olm
