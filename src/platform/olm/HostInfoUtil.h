#pragma once

#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

class OLM_API CHostInfoUtil {
  public:
    // Address texts (IPv4 and IPv6) for a host name (the runtime's resolver), at most
    // `max`, in the resolver's order without duplicates; an address literal passes
    // through. Empty on failure.
    static std::vector<std::string> GetIpListByDomain(const std::string& name, int max);
};

} // namespace olm
