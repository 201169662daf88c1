#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/Export.h"

namespace olm {

// Wall-clock time, read through the clock seam.
class OLM_API CTimeUtil {
  public:
    explicit CTimeUtil(int64_t seconds = 0) : m_seconds(seconds) {}
    // Seconds since the epoch.
    static int64_t GetCurrentDataTime();
    // Milliseconds since the epoch.
    static int64_t GetMsTime();
    // Local broken-down time now.
    static bool GetCurrentDetailTm(struct tm& out);
    // Local broken-down time of `seconds`.
    static bool ToLocalTm(int64_t seconds, struct tm& out);
    // Seconds since the epoch of a local broken-down time (mktime); -1 when none.
    static int64_t FromLocalTm(struct tm& local);
    // Sets TZ (unsets it for nullptr) and re-reads the zone, under the lock of
    // the conversions above; for tests that run in a given zone.
    static void SetTimeZoneForTest(const char* zone);
    // This object's time, local, formatted with strftime.
    std::string ToString(const std::string& format) const;

  private:
    int64_t m_seconds;
};

} // namespace olm
