// Connect: candidate order, the cached address, the identity address, and how
// error events and DisConnect end a connection.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "session/LocalAddress.h"
#include "session/NetWorkFixture.h"
#include "support/FakeResolver.h"

namespace session_test {
namespace {

using Hosts = std::vector<std::string>;
using olm::CTcpClientSession;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class NetWorkConnectTest : public NetWorkFixture {};

TEST_F(NetWorkConnectTest, CandidatesRotateFromTheIndexWithTheCachedAddressLast) {
    Create();
    ASSERT_TRUE(net->Connect());
    // The server closes before saying anything: the next Connect starts one further.
    net->errorEvent(CTcpClientSession::EVENT_PEER_CLOSED, 0, "closed");
    ASSERT_EQ(net->ConnectIndexForTest(), 1u);

    // Stored only so that the failed Connect has something to forget; the check at the end would
    // otherwise prove nothing.
    NetConfig().SetMachineUuid("uuid-1");
    fake.SetDefaultConnectResult(false);
    EXPECT_FALSE(net->Connect());

    // The list covers both calls. Its first entry is the successful first connection and the other
    // four belong to the failed one: starting at index 1 it tries .2 and .3, wraps round to .1 and
    // ends with the cached address, which is tried although it equals a host already attempted.
    EXPECT_EQ(AttemptedHosts(), (Hosts{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.1"}))
        << "second, third, first, then the address cached by the first connection";
    for (const auto& attempt : fake.ConnectAttempts()) {
        EXPECT_EQ(attempt.port, kPort);
    }
    std::string uuid;
    EXPECT_FALSE(NetConfig().GetMachineUuid(uuid)) << "a failed Connect forgets the uuid";
    EXPECT_FALSE(net->IsConnect());
}

// Each early close moves the index by one, so after three of them it is 3, equal to the number of
// domains. The fourth Connect must not read past the list: it starts at the first domain and sets
// the index back to 0.
TEST_F(NetWorkConnectTest, AnIndexPastTheListStartsAgainAtTheFirstDomain) {
    Create();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(net->Connect());
        net->errorEvent(CTcpClientSession::EVENT_PEER_CLOSED, 0, "closed");
    }
    ASSERT_EQ(net->ConnectIndexForTest(), 3u);
    ASSERT_TRUE(net->Connect());
    EXPECT_EQ(AttemptedHosts(), (Hosts{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1"}));
    EXPECT_EQ(net->ConnectIndexForTest(), 0u);
}

TEST_F(NetWorkConnectTest, ASuccessfulConnectRecordsTheDomainAndQueuesTheLogin) {
    Create();
    ASSERT_TRUE(net->Connect());

    EXPECT_TRUE(net->IsConnect());
    EXPECT_EQ(net->GetCurrentConnectedTcpDomain(), "10.0.0.1");
    EXPECT_EQ(NetConfig().GetCurrentConnectedTcpDomain(), "10.0.0.1");
    std::string domain, address;
    // The configured domain is already an IP address, so the domain and the address in the history
    // are the same here. The tests with names tell the two apart.
    ASSERT_TRUE(History().GetTcpDomain(domain, address));
    EXPECT_EQ(domain, "10.0.0.1");
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_FALSE(History().IsFirstLogin());
    EXPECT_EQ(fake.LastUserTimeout(), 60);

    __SendMessage first;
    // The login waits in queue 0 and is not sent yet, because no loop has run. That is the state
    // the second Connect below has to recognise.
    ASSERT_TRUE(net->SendBufferForTest().PeekFirstMsg(first, 0));
    EXPECT_EQ(first.strType, "T_MSG_LOGIN");
    EXPECT_FALSE(first.bDropOnDisconnect);
    // A second Connect while the login still waits queues no second one.
    ASSERT_TRUE(net->Connect());
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 1u);
}

TEST_F(NetWorkConnectTest, ConnectingThroughTheCachedAddressCountsAsTheCachedDomain) {
    Create("t_srv_domain=10.0.0.1\nt_srv_port=9000\n");
    // Written after Create and before Connect, so the session finds a remembered pair whose domain
    // is not in the configuration.
    History().CacheTcpDomain("tcp.example.invalid", "10.9.9.9");
    // Only the configured host fails, which leaves the cached address as the one candidate that
    // can connect.
    fake.SetConnectResult("10.0.0.1", kPort, false);

    ASSERT_TRUE(net->Connect());

    EXPECT_EQ(AttemptedHosts(), (Hosts{"10.0.0.1", "10.9.9.9"}));
    EXPECT_EQ(net->GetCurrentConnectedTcpDomain(), "tcp.example.invalid");
    EXPECT_EQ(NetConfig().GetCurrentConnectedTcpDomain(), "tcp.example.invalid");
    std::string domain, address;
    ASSERT_TRUE(History().GetTcpDomain(domain, address));
    EXPECT_EQ(domain, "tcp.example.invalid") << "the history keeps the domain, not the address";
    EXPECT_EQ(address, "10.9.9.9");
    EXPECT_EQ(mt->GetCounter("common_error_1"), 1u) << "connected by cache without a uuid";
}

// The name TLS verifies is the domain a candidate stands for: the cached domain
// for the cached address, unless the configuration names one.
TEST_F(NetWorkConnectTest, TlsVerifiesTheDomainTheCandidateStandsFor) {
    struct Case {
        const char* config;
        // An empty name stands for a round in which TLS must be off; otherwise it is the name
        // expected for verification.
        const char* name;
    } const cases[] = {
        {"", ""},
        {"t_srv_tls=1\n", "tcp.example.invalid"},
        {"t_srv_tls=1\nt_srv_tls_name=mgmt.example.com\n", "mgmt.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Create(std::string("t_srv_domain=10.0.0.1\nt_srv_port=9000\n") + c.config);
        History().CacheTcpDomain("tcp.example.invalid", "10.9.9.9");
        fake.SetConnectResult("10.0.0.1", kPort, false);
        // The result is of no interest, only the TLS settings the session was left with. Since the
        // configured host fails, they are those of the cached candidate.
        net->Connect(); // the cached address is the last candidate tried
        const olm::TlsClientConfig& tls = net->TcpSessionForTest().Tls();
        EXPECT_EQ(tls.enabled, *c.name != '\0');
        EXPECT_EQ(tls.verifyName, c.name);
        if (tls.enabled) {
            // The configuration names no CA file, so the path below the application directory is
            // expected.
            EXPECT_EQ(tls.caFile, olm::CToolUtil::GetApplicationDirPath() + "/conf/root.crt");
        }
    }
}

TEST_F(NetWorkConnectTest, ErrorEventsDisconnectAndOnlyAnEarlyCloseMovesTheIndex) {
    struct Case {
        CTcpClientSession::_enErrorEvent event;
        bool messageReceived;
        uint32_t expectedIndex;
    };
    // The index moves only if the peer closes before it has sent a message. One received message
    // is enough to keep the same server first in line, and read or write errors leave the index
    // alone whatever was received.
    const Case cases[] = {
        {CTcpClientSession::EVENT_PEER_CLOSED, false, 1},
        {CTcpClientSession::EVENT_PEER_CLOSED, true, 0},
        {CTcpClientSession::EVENT_READ_FAIL, false, 0},
        {CTcpClientSession::EVENT_WRITE_FAIL, false, 0},
    };
    for (const Case& c : cases) {
        Create();
        ASSERT_TRUE(net->Connect());
        if (c.messageReceived) {
            fake.Push(ServerFrame(PlainEnvelope("T_MSG_HELLO")));
            net->RunLoopOnce(100);
            // Makes sure the frame was really taken in; otherwise the second case would silently
            // repeat the first.
            ASSERT_EQ(net->RecvMsgCountForTest(), 1u);
        }
        net->errorEvent(c.event, 104, "text");
        EXPECT_FALSE(net->IsConnect()) << c.event;
        EXPECT_EQ(net->ConnectIndexForTest(), c.expectedIndex) << c.event;
        net.reset();
    }
}

TEST_F(NetWorkConnectTest, DisConnectWhenDisconnectedStillDropsDropOnDisconnectMessages) {
    Create();
    // Both messages go to the same queue and differ only in the last argument, so that flag alone
    // decides which one is left.
    ASSERT_TRUE(net->SendNetMessage("T_MSG_KEEP", "kept", "", enNetQueuePriority(2), false));
    ASSERT_TRUE(net->SendNetMessage("T_MSG_DROP", "dropped", "", enNetQueuePriority(2), true));

    // There is no connection to close, yet the buffer is still cleaned up, so messages meant for a
    // live connection do not wait for the next one.
    net->DisConnect(true);

    EXPECT_EQ(net->ConnectIndexForTest(), 0u) << "no live connection was closed";
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 1u);
    __SendMessage first;
    ASSERT_TRUE(net->SendBufferForTest().PeekFirstMsg(first, 2));
    EXPECT_EQ(first.strType, "T_MSG_KEEP");
}

// A name's addresses, both families, are tried from a random one, going round,
// until one connects; the connection records the address that answered.
TEST_F(NetWorkConnectTest, ANamesAddressesAreTriedFromARandomOneGoingRound) {
    // The families alternate, so a walk that sorted or grouped the addresses by family would break
    // the expected order.
    const Hosts addresses{"fd77::1", "10.77.0.1", "fd77::2", "10.77.0.2"};
    tarvo_test::FakeResolver resolver;
    resolver.Map("server.netlab.test", addresses);
    Create("t_srv_domain=server.netlab.test\nt_srv_port=9000\nnew_mode=1\n");
    fake.SetDefaultConnectResult(false);
    fake.SetConnectResult("fd77::2", kPort, true);
    std::set<std::string> firsts;
    for (int round = 0; round < 40; ++round) {
        // The fake keeps the attempts of all rounds, so the number so far marks where this round's
        // part begins.
        const std::size_t before = fake.ConnectAttempts().size();
        ASSERT_TRUE(net->Connect());
        const Hosts all = AttemptedHosts();
        const Hosts tried(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(tried.empty());
        const auto start = std::find(addresses.begin(), addresses.end(), tried.front());
        ASSERT_NE(start, addresses.end()) << tried.front();
        firsts.insert(tried.front());
        for (std::size_t i = 0; i < tried.size(); ++i) {
            const std::size_t at =
                (static_cast<std::size_t>(start - addresses.begin()) + i) % addresses.size();
            EXPECT_EQ(tried[i], addresses[at]) << "attempt " << i << " of round " << round;
        }
        EXPECT_EQ(tried.back(), "fd77::2");
        std::string domain, address;
        ASSERT_TRUE(History().GetTcpDomain(domain, address));
        // The history keeps the name together with the address that answered, not the address the
        // walk began with.
        EXPECT_EQ(domain, "server.netlab.test");
        EXPECT_EQ(address, "fd77::2");
        net->DisConnect(false);
    }
    // With four addresses and 40 rounds, an evenly random start would practically never be the
    // same each time, so this check does not fail by chance.
    EXPECT_GT(firsts.size(), 1u) << "the walk starts at a random address";
}

TEST_F(NetWorkConnectTest, TheIdentityAddressFallsBackFromTheSocketToTheHostAddresses) {
    struct Case {
        std::string socketIp;
        std::vector<std::string> hostIps;
        std::string expected;
    };
    // A private IPv4 address on the socket is kept. Otherwise the host's addresses decide: a
    // private one first, then one starting with 172., then any other that is not loopback. If the
    // host offers nothing usable, the socket's own address remains, even when it is loopback or
    // IPv6.
    const Case cases[] = {
        {"10.20.30.40", {"192.168.0.9"}, "10.20.30.40"},
        {"127.0.0.1", {"203.0.113.7", "172.40.0.1", "10.1.2.3"}, "10.1.2.3"},
        {"127.0.0.1", {"203.0.113.7", "172.40.0.1"}, "172.40.0.1"},
        {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        {"127.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
        {"1.1.1.1", {}, "1.1.1.1"},
        {"1.1.1.1", {"203.0.113.7", "10.1.2.3"}, "10.1.2.3"},
        // Over IPv6 the identity stays the host's IPv4 address while it has one.
        {"fd77::2", {"203.0.113.7", "10.1.2.3"}, "10.1.2.3"},
        {"fd77::2", {"203.0.113.7"}, "203.0.113.7"},
        {"fd77::2", {"127.0.0.1"}, "fd77::2"},
        {"::1", {}, "::1"},
    };
    for (const Case& c : cases) {
        Create();
        // Must be set before Connect, since the identity address is chosen while connecting.
        hostConfig->localIps = c.hostIps;
        fake.SetLocalAddress(c.socketIp, 41000);
        ASSERT_TRUE(net->Connect());
        std::string identity;
        NetConfig().GetIdentityIp(identity);
        EXPECT_EQ(identity, c.expected) << c.socketIp << " with " << c.hostIps.size() << " ips";
        EXPECT_EQ(hostConfig->GetCurrentTcpSessionPort(), 41000);
        net.reset();
    }
}

TEST(LocalAddressTest, PrivateAddressesAndTheHostAddressChoice) {
    EXPECT_TRUE(is_localip("172.31.0.5"));
    // The private block starting with 172. ends at 172.31, so 172.32 is the first address beyond
    // it.
    EXPECT_FALSE(is_localip("172.32.0.5"));
    EXPECT_TRUE(is_localip("192.168.1.1"));
    EXPECT_FALSE(is_localip("203.0.113.7"));

    // Link-local, broadcast and loopback addresses are never chosen, and the empty result tells
    // the caller that the host has no suitable address.
    EXPECT_EQ(SelectIdentityIpByHost({"169.254.1.1", "255.255.255.255", "127.0.0.1"}), "");
    // Both 172. addresses lie outside the private block but are still preferred to 203.0.113.7.
    EXPECT_EQ(SelectIdentityIpByHost({"172.40.0.1", "172.50.0.1", "203.0.113.7"}), "172.50.0.1")
        << "the last 172. address is the fallback";
    EXPECT_EQ(SelectIpByDefault({"127.0.0.1", "203.0.113.7"}), "203.0.113.7");
    // Unlike the choice above, this one does not come back empty: without any address it falls
    // back to loopback.
    EXPECT_EQ(SelectIpByDefault({}), "127.0.0.1");
}

} // namespace
} // namespace session_test
