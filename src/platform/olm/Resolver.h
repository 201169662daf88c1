#pragma once

#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

// The one seam for name lookups. The address lookup, the TCP transport and the
// HTTP client resolve every host name through Resolver(); tests install a fake
// so that no lookup leaves the machine. Address literals never reach it.
class OLM_API IResolver {
  public:
    virtual ~IResolver() = default;
    // Numeric address texts (IPv4 or IPv6, without brackets) for `host`, in the
    // order to try them, without duplicates. False with a reason in `error`
    // when the name has no address.
    virtual bool Resolve(const std::string& host, std::vector<std::string>& addresses,
                         std::string& error) = 0;
};

// The process's resolver: getaddrinfo unless a test installed another.
OLM_API IResolver& Resolver();
// Replaces the resolver; nullptr restores getaddrinfo. The caller keeps
// ownership and must restore before the resolver is destroyed.
OLM_API void SetResolverForTest(IResolver* resolver);

// True for an IPv4 or IPv6 address text, which needs no lookup.
OLM_API bool IsAddressLiteral(const std::string& host);

// `domain` (host or host:port) as a URL's authority: a bare IPv6 address in
// brackets, anything else (a name, IPv4, "[v6]:port") as it is.
OLM_API std::string UrlAuthority(const std::string& domain);

} // namespace olm
