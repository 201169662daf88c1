/*
 * Reports the number of online processors, or 1 when sysconf cannot tell.
 */
#include "olm/OSInfo.h"

#include <unistd.h>

namespace olm {

int COSInfo::GetCpuCount() {
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

} // namespace olm
