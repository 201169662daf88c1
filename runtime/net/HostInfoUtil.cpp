#include "olm/HostInfoUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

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
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return addresses;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
            if (static_cast<int>(addresses.size()) >= max) {
                break;
            }
        }
    }
    return addresses;
}

} // namespace olm
