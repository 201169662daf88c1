/*
 * Turns a host name into at most max distinct IPv4 address texts in the resolver's order; literal
 * addresses are settled without a lookup, and a failed lookup gives an empty list.
 */
#include "olm/HostInfoUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "olm/Resolver.h"

namespace olm {

std::vector<std::string> CHostInfoUtil::GetIpListByDomain(const std::string& name, int max) {
    std::vector<std::string> addresses;
    if (name.empty() || max <= 0) {
        return addresses;
    }
    in_addr literal{};
    if (inet_pton(AF_INET, name.c_str(), &literal) == 1) {
        addresses.push_back(name);
        return addresses;
    }
    in6_addr literal6{};
    if (inet_pton(AF_INET6, name.c_str(), &literal6) == 1) {
        return addresses; // an IPv6 address has no IPv4 form; do not ask the resolver about it
    }
    std::vector<std::string> found;
    std::string error;
    if (!Resolver().Resolve(name, found, error)) {
        return addresses;
    }
    for (const std::string& text : found) {
        // Filtering comes before counting, so skipped entries use up none of max: with max 2, the
        // answers A, an IPv6 text, A again and B give A and B.
        if (inet_pton(AF_INET, text.c_str(), &literal) != 1 ||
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
