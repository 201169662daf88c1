#include "olm/HostInfoUtil.h"

#include <algorithm>

#include "olm/Resolver.h"

namespace olm {

std::vector<std::string> CHostInfoUtil::GetIpListByDomain(const std::string& name, int max) {
    std::vector<std::string> addresses;
    if (name.empty() || max <= 0) {
        return addresses;
    }
    if (IsAddressLiteral(name)) {
        addresses.push_back(name);
        return addresses;
    }
    std::vector<std::string> found;
    std::string error;
    if (!Resolver().Resolve(name, found, error)) {
        return addresses;
    }
    for (const std::string& text : found) {
        if (!IsAddressLiteral(text) ||
            std::find(addresses.begin(), addresses.end(), text) != addresses.end()) {
            continue;
        }
        addresses.push_back(text);
        if (static_cast<int>(addresses.size()) >= max) {
            break;
        }
    }
    return addresses;
}

} // namespace olm
