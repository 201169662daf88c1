#include "olm/TimeUtil.h"

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "olm/Clock.h"

namespace olm {
namespace {

// mktime re-reads the time zone each call while localtime_r reads it: the C
// library guards that with a lock of its own, which the thread sanitizer cannot
// see, so every conversion of ours takes this one too.
std::mutex& TimeZoneMutex() {
    static std::mutex mutex;
    return mutex;
}

int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t q = value / divisor;
    if (value % divisor != 0 && value < 0) {
        --q;
    }
    return q;
}

} // namespace

int64_t CTimeUtil::GetCurrentDataTime() {
    return FloorDiv(Clock().WallMs(), 1000);
}

int64_t CTimeUtil::GetMsTime() {
    return Clock().WallMs();
}

bool CTimeUtil::GetCurrentDetailTm(struct tm& out) {
    return ToLocalTm(GetCurrentDataTime(), out);
}

bool CTimeUtil::ToLocalTm(int64_t seconds, struct tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    return localtime_r(&t, &out) != nullptr;
}

int64_t CTimeUtil::FromLocalTm(struct tm& local) {
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    return static_cast<int64_t>(mktime(&local));
}

void CTimeUtil::SetTimeZoneForTest(const char* zone) {
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    if (zone != nullptr) {
        setenv("TZ", zone, 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

std::string CTimeUtil::ToString(const std::string& format) const {
    struct tm local {};
    if (format.empty() || !ToLocalTm(m_seconds, local)) {
        return std::string();
    }
    // strftime returns 0 both on overflow and for an empty result; grow a few
    // times before giving up.
    for (std::size_t size = 128; size <= 64 * 1024; size *= 4) {
        std::vector<char> buf(size);
        const std::size_t n = strftime(buf.data(), buf.size(), format.c_str(), &local);
        if (n > 0) {
            return std::string(buf.data(), n);
        }
    }
    return std::string();
}

} // namespace olm
