#include "olm/HostInfoUtil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using olm::CHostInfoUtil;

// Only names the resolver answers locally: literals, /etc/hosts, and a name
// whose 70-character label no DNS query can carry, so nothing leaves the host.
TEST(HostInfoUtil, ResolvesLocallyOrYieldsEmpty) {
    const std::string unsendable = std::string(70, 'a') + ".invalid";
    struct Case {
        std::string name;
        int max;
        std::vector<std::string> expected;
    } cases[] = {
        {"127.0.0.1", 20, {"127.0.0.1"}},
        {"10.1.2.3", 20, {"10.1.2.3"}}, // a literal passes through without a lookup
        {"localhost", 0, {}},
        {"", 20, {}},
        {"::1", 20, {"::1"}},
        {unsendable, 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " max " + std::to_string(c.max));
        EXPECT_EQ(CHostInfoUtil::GetIpListByDomain(c.name, c.max), c.expected);
    }
    // /etc/hosts may or may not give localhost its IPv6 address as well.
    const std::vector<std::string> local = CHostInfoUtil::GetIpListByDomain("localhost", 20);
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    for (const std::string& address : local) {
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    }
}

} // namespace
