/*
 * Checks the search for the hardware address of the interface that carries a given IPv4 address.
 * The walk tests chain ifaddrs nodes by hand and give FindMacAddrInList a fake reader that notes
 * each name it is asked for, which puts entry order, limit and reader failures under the test's
 * control. The last test asks GetMacAddrByIp about the real interfaces.
 */
#include "hostutil/MacAddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A hand-built interface list, in the order given.
class FakeInterfaceList {
  public:
    void AddIpv4(const char* name, const char* ip) {
        sockaddr_in& addr = m_v4.emplace_back();
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        Add(name, reinterpret_cast<sockaddr*>(&addr));
    }
    void AddIpv6(const char* name) {
        sockaddr_in6& addr = m_v6.emplace_back();
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        Add(name, reinterpret_cast<sockaddr*>(&addr));
    }
    void AddWithoutAddress(const char* name) { Add(name, nullptr); }
    const ifaddrs* head() const { return m_nodes.empty() ? nullptr : &m_nodes.front(); }

  private:
    void Add(const char* name, sockaddr* addr) {
        ifaddrs& node = m_nodes.emplace_back();
        std::memset(&node, 0, sizeof(node));
        // Only the pointer is kept, so the name must outlive the list; the tests pass string
        // literals.
        node.ifa_name = const_cast<char*>(name);
        node.ifa_addr = addr;
        if (m_nodes.size() > 1) {
            m_nodes[m_nodes.size() - 2].ifa_next = &node;
        }
    }
    // deques keep element addresses stable as the list grows
    std::deque<ifaddrs> m_nodes;
    // The nodes point into these two deques, so a copied list would still refer to the original's
    // addresses.
    std::deque<sockaddr_in> m_v4;
    std::deque<sockaddr_in6> m_v6;
};

struct FakeHwAddrs {
    std::vector<std::string> asked;
    bool fail = false;
    HwAddrReader reader() {
        // The returned reader captures this object, which therefore has to outlive it.
        return [this](const char* name, unsigned char* mac) {
            asked.push_back(name);
            // The last byte is the first letter of the name, so the result shows which interface
            // was read: 'e' is 0x65, hence "eth0" ends in 65.
            const unsigned char value[6] = {0x52, 0x54, 0x00,
                                            0xab, 0xcd, static_cast<unsigned char>(name[0])};
            // The bytes are written even when the call reports failure, so a caller that ignored
            // the return value would be caught.
            std::memcpy(mac, value, 6);
            return !fail;
        };
    }
};

class MacAddrWalk : public ::testing::Test {
  protected:
    // The order matters to the limit tests: two entries without an IPv4 address come first, then
    // "lo" as the first IPv4 entry and "eth0" as the second.
    void SetUp() override {
        m_list.AddIpv6("lo");
        m_list.AddWithoutAddress("tun0");
        m_list.AddIpv4("lo", "127.0.0.1");
        m_list.AddIpv4("eth0", "10.1.2.3");
        m_list.AddIpv4("a-name-of-16-chr", "10.9.9.9");
    }
    FakeInterfaceList m_list;
    FakeHwAddrs m_hw;
};

TEST_F(MacAddrWalk, FindsTheInterfaceCarryingTheAddress) {
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "10.1.2.3", 1024, m_hw.reader()),
              "52-54-00-ab-cd-65");
    EXPECT_EQ(m_hw.asked, std::vector<std::string>{"eth0"});
}

TEST_F(MacAddrWalk, CountsOnlyIpv4EntriesAgainstTheLimit) {
    // The IPv6 and address-less entries are not counted, so 1 reaches "lo" only.
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "10.1.2.3", 1, m_hw.reader()), "");
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "10.1.2.3", 2, m_hw.reader()), "52-54-00-ab-cd-65");
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "127.0.0.1", 0, m_hw.reader()), "");
}

TEST_F(MacAddrWalk, FailuresGiveAnEmptyText) {
    // The address is in the list, but a 16-character name leaves no room for the terminating zero
    // in an interface name buffer of 16 bytes.
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "10.9.9.9", 1024, m_hw.reader()), "")
        << "interface names of 16 bytes or more are not asked";
    EXPECT_TRUE(m_hw.asked.empty());
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "192.0.2.99", 1024, m_hw.reader()), "");
    EXPECT_EQ(FindMacAddrInList(nullptr, "127.0.0.1", 1024, m_hw.reader()), "");
    m_hw.fail = true;
    EXPECT_EQ(FindMacAddrInList(m_list.head(), "10.1.2.3", 1024, m_hw.reader()), "");
}

TEST(MacAddr, LoopbackOfThisHostHasTheZeroAddress) {
    // Linux reports an all-zero hardware address for loopback, which still counts as found and
    // differs from the empty text of a failure.
    EXPECT_EQ(GetMacAddrByIp("127.0.0.1", 1024), "00-00-00-00-00-00");
    EXPECT_EQ(GetMacAddrByIp("203.0.113.254", 1024), "");
    EXPECT_EQ(GetMacAddrByIp("not an address", 1024), "");
}

} // namespace
