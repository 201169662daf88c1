#include "olm/TimeUtil.h"

#include <time.h>

#include <vector>

#include "olm/Clock.h"

namespace olm {
namespace {

bool ToLocalTm(int64_t seconds, struct tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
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
