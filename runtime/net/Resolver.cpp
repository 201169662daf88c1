#include "olm/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace olm {
namespace {

class CSystemResolver : public IResolver {
  public:
    bool Resolve(const std::string& host, std::vector<std::string>& addresses,
                 std::string& error) override {
        addresses.clear();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (code != 0 || found == nullptr) {
            error = code != 0 ? gai_strerror(code) : "no address";
            return false;
        }
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
        for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (entry->ai_family == AF_INET && entry->ai_addr) {
                raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            } else if (entry->ai_family == AF_INET6 && entry->ai_addr) {
                raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            }
            if (raw == nullptr || !inet_ntop(entry->ai_family, raw, text, sizeof(text))) {
                continue;
            }
            // Only the first occurrence is kept, so the preference order of getaddrinfo survives.
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                addresses.emplace_back(text);
            }
        }
        if (addresses.empty()) {
            error = "no address";
            return false;
        }
        return true;
    }
};

std::atomic<IResolver*> g_resolverOverride{nullptr};

IResolver& SystemResolver() {
    // Never destroyed: threads may resolve while the process exits.
    static IResolver* resolver = new CSystemResolver;
    return *resolver;
}

} // namespace

IResolver& Resolver() {
    // Acquire pairs with the release store in SetResolverForTest: a thread that sees the pointer
    // also sees the object as it was built before being installed.
    IResolver* installed = g_resolverOverride.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : SystemResolver();
}

// Null brings the system resolver back. The pointer is borrowed, so the object must outlive its
// last use.
void SetResolverForTest(IResolver* resolver) {
    g_resolverOverride.store(resolver, std::memory_order_release);
}

bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string UrlAuthority(const std::string& domain) {
    in6_addr v6{};
    return inet_pton(AF_INET6, domain.c_str(), &v6) == 1 ? "[" + domain + "]" : domain;
}

} // namespace olm
