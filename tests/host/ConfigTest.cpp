/*
 * Tests the host configuration from the file text up to its users. ParseAgentConfig turns text
 * into typed values, CConfig lays a loaded file over system defaults, CGlobalDomainConfig keeps
 * server lists apart from their defaults, and COnlineClientConf scales queue sizes and tells
 * receivers about changes. A bad value costs only itself, while text that is not INI is refused as
 * a whole.
 */
#include "host/Config.h"

#include <algorithm>
#include <climits>

#include <gtest/gtest.h>

#include "host/AgentConfig.h"
#include "host/GlobalDomainConfig.h"
#include "host/OnlineClientConf.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

TEST(AgentConfig, ParsesValuesAndKeepsDefaultsForBadOnes) {
    // Covers the forms a value may take: spaces around the equals sign, keys in capitals, a
    // comment line and a hexadecimal number. The last key belongs to another section and must not
    // be taken.
    const std::string text = "; agent settings\n"
                             "client_version = 3.2.1\n"
                             "MACHINE_NAME=web-01\n"
                             "update_name=\n"
                             "queue_size_ratio=2.5\n"
                             "heavy_mode=yes\n"
                             "cert_switch=0x1\n"
                             "cache_mode=-3\n"
                             "[other]\n"
                             "update_file=/not/this/section\n";
    AgentConfig config;
    std::vector<std::string> bad;
    ASSERT_TRUE(ParseAgentConfig(text, config, bad));
    EXPECT_EQ(config.texts.at("client_version"), "3.2.1");
    EXPECT_EQ(config.texts.at("machine_name"), "web-01");
    EXPECT_EQ(config.texts.count("update_name"), 0u); // empty counts as absent
    EXPECT_EQ(config.texts.count("update_file"), 0u);
    EXPECT_DOUBLE_EQ(config.queueSizeRatio, 2.5);
    EXPECT_TRUE(config.heavyMode);
    EXPECT_EQ(config.certSwitch, 1u);
    EXPECT_EQ(config.cacheMode, 0u);
    // Only the negative cache_mode is reported; the empty update_name is no mistake.
    EXPECT_EQ(bad, std::vector<std::string>{"cache_mode"});
}

TEST(AgentConfig, TypedValuesTable) {
    struct Case {
        const char* line;
        bool bad;
    };
    // The ratio must be a positive number, which also rules out "nan", a word that number parsers
    // accept. 18446744073709551616 is 2^64, one more than a uint64_t holds, and "7x" shows that
    // digits followed by other text do not count.
    const Case cases[] = {
        {"queue_size_ratio=0", true},    {"queue_size_ratio=-1", true},
        {"queue_size_ratio=abc", true},  {"queue_size_ratio=nan", true},
        {"queue_size_ratio=0.5", false}, {"heavy_mode=maybe", true},
        {"heavy_mode=OFF", false},       {"cert_switch=18446744073709551616", true},
        {"cert_switch=7x", true},        {"cache_mode=3", false},
    };
    for (const Case& c : cases) {
        AgentConfig config;
        std::vector<std::string> bad;
        ASSERT_TRUE(ParseAgentConfig(c.line, config, bad)) << c.line;
        EXPECT_EQ(!bad.empty(), c.bad) << c.line;
    }
}

TEST(AgentConfig, RefusesTextThatIsNotIni) {
    // The second text needs its explicit length of 18: built from the literal alone, the string
    // would end at the NUL after 16 characters and be valid.
    for (const std::string& text :
         {std::string("client_version=1\nthis line has no equals sign\n"),
          std::string("client_version=1\0\n", 18), std::string("=value\n")}) {
        AgentConfig config;
        std::vector<std::string> bad;
        EXPECT_FALSE(ParseAgentConfig(text, config, bad));
        // The first two texts begin with a good line, yet nothing of it may remain after a
        // refusal.
        EXPECT_TRUE(config.texts.empty());
    }
}

TEST(Config, LoadsTheFileOverSystemDefaults) {
    tarvo_test::TempDir dir;
    CConfig config;
    std::string value;
    // Works before any Load(), since the system defaults do not depend on a file.
    ASSERT_TRUE(config.GetMachineName(value)); // the host name
    const std::string hostName = value;
    // False tells that no file was used, not that the configuration is unusable: the getters below
    // answer from the defaults.
    EXPECT_FALSE(config.Load(dir.path())); // no file: defaults
    ASSERT_TRUE(config.GetClientVersion(value));
    EXPECT_EQ(value, TARVO_VERSION);
    EXPECT_TRUE(config.GetSysInfo(value));
    // There is no default for the update name, so without a file the getter reports failure.
    EXPECT_FALSE(config.GetUpdateName(value));

    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("conf/agent_config"),
                                      "client_version=9.9\nupdate_name=tarvo-updater\n"
                                      "queue_size_ratio=2\n"));
    {
        tarvo_test::LogCapture log;
        // Loading again on the same object replaces what the earlier call left.
        EXPECT_TRUE(config.Load(dir.path()));
        EXPECT_TRUE(log.Has(4, "client_version 9.9, update_name tarvo-updater, "
                               "queue_size_ratio 2, heavy_mode 0, cert_switch 0, cache_mode 0"))
            << log.All();
    }
    ASSERT_TRUE(config.GetClientVersion(value));
    EXPECT_EQ(value, "9.9");
    ASSERT_TRUE(config.GetUpdateName(value));
    EXPECT_EQ(value, "tarvo-updater");
    EXPECT_DOUBLE_EQ(config.GetAgentConfig().queueSizeRatio, 2.0);

    // A malformed file falls back to every default, not to half of it.
    ASSERT_TRUE(
        tarvo_test::WriteFile(dir.file("conf/agent_config"), "client_version=1.0\ngarbage\n"));
    EXPECT_FALSE(config.Load(dir.path()));
    ASSERT_TRUE(config.GetClientVersion(value));
    EXPECT_EQ(value, TARVO_VERSION);
    ASSERT_TRUE(config.GetMachineName(value));
    EXPECT_EQ(value, hostName);
    // The name set by the previous file is gone too: a failed load goes back to the defaults, not
    // to the last good values.
    EXPECT_FALSE(config.GetUpdateName(value));
}

TEST(Config, LocalAddressesPutLoopbackLastAndHonourTheLimit) {
    CConfig config;
    std::vector<std::string> ips;
    ASSERT_TRUE(config.GetLocalIpList(ips, 512));
    auto isLoopback = [](const std::string& ip) { return ip.rfind("127.", 0) == 0; };
    // Holds when no other address follows a loopback one; it says nothing about the order within
    // the two groups.
    EXPECT_TRUE(std::is_partitioned(ips.begin(), ips.end(),
                                    [&](const std::string& ip) { return !isLoopback(ip); }));
    std::vector<std::string> one;
    // The limit applies after sorting, so a caller asking for one address gets the first of the
    // full list, and loopback only if there is nothing else.
    ASSERT_TRUE(config.GetLocalIpList(one, 1));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], ips[0]);
    // No room for an address means failure, not success with an empty list.
    EXPECT_FALSE(config.GetLocalIpList(one, 0));
}

TEST(GlobalDomainConfig, DefaultsUntilSetAndNoEmptyReplacement) {
    CGlobalDomainConfig domains;
    domains.SetDefaultSrvDomain({"tcp.default"}, {"http.default"});
    std::vector<std::string> out;
    ASSERT_TRUE(domains.GetTcpSrvDomain(out, true));
    EXPECT_EQ(out, std::vector<std::string>{"tcp.default"});
    EXPECT_TRUE(domains.SetHttpSrvDomain({"a.region", "b.region"}, 2));
    // An empty list is refused and leaves the two regions in place, so a bad update cannot take
    // away the known servers.
    EXPECT_FALSE(domains.SetHttpSrvDomain({}, 2));
    ASSERT_TRUE(domains.GetHttpSrvDomain(out, false));
    EXPECT_EQ(out, (std::vector<std::string>{"a.region", "b.region"}));
    domains.SetDefaultSrvDomain({"tcp.new"}, {"http.new"});
    ASSERT_TRUE(domains.GetHttpSrvDomain(out, true)); // a set list outlives new defaults
    EXPECT_EQ(out.front(), "a.region");
    // The TCP list was not set, so it follows the new default.
    ASSERT_TRUE(domains.GetTcpSrvDomain(out, true));
    EXPECT_EQ(out.front(), "tcp.new");
}

TEST(OnlineClientConf, ScalesCountsByTheRatio) {
    struct Case {
        double ratio;
        long base, expected;
    };
    // 0.0001 * 4000 is 0.4 and is raised to 1, as is 2 * 0, so a queue keeps room for one item.
    // Ratios of zero and below act as 1. 1e300 is capped at LONG_MAX, because converting a double
    // that large to long is undefined.
    const Case cases[] = {{1, 4000, 4000},  {0.5, 5000, 2500}, {0.0001, 4000, 1},
                          {-2, 4000, 4000}, {0, 10, 10},       {1e300, 4000, LONG_MAX},
                          {2, 0, 1}};
    COnlineClientConf conf;
    for (const Case& c : cases) {
        conf.SetValues(c.ratio, false, 0, 0);
        EXPECT_EQ(conf.CalcMaxCountWithQueueSizeRatio(c.base), c.expected) << c.ratio;
    }
}

// Counts its calls and calls back into the configuration from OnUpdate(), so NotifyAll() has to
// cope with a read and a removal while it runs. It holds a reference, so the configuration must
// outlive it.
class CountingNotify : public IOnlineClientConfNotify {
  public:
    CountingNotify(COnlineClientConf& conf, bool removeSelf) : m_conf(conf), m_remove(removeSelf) {}
    void OnUpdate() override {
        ++m_calls;
        // Read during the call, to show that the new values are in place before receivers hear of
        // them.
        m_seenCacheMode = m_conf.GetCacheMode();
        if (m_remove) {
            m_conf.RemoveNotify(this);
        }
    }
    COnlineClientConf& m_conf;
    bool m_remove;
    int m_calls = 0;
    uint64_t m_seenCacheMode = 0;
};

TEST(OnlineClientConf, NotifiesEveryReceiverWhichMayLeaveFromOnUpdate) {
    COnlineClientConf conf;
    // Declared after conf and thus destroyed before it, which keeps their references valid.
    CountingNotify staying(conf, false), leaving(conf, true);
    // The leaving receiver is registered first, so its removal happens with the other still to be
    // called; a walk upset by it would skip that one or use a dead entry.
    conf.AddNotify(&leaving);
    conf.AddNotify(&staying);
    conf.SetValues(1, true, 1, 2);
    conf.NotifyAll();
    conf.NotifyAll();
    // It left during the first round and is not called in the second. The 2 of the other also
    // shows that SetValues() does not notify by itself.
    EXPECT_EQ(leaving.m_calls, 1);
    EXPECT_EQ(staying.m_calls, 2);
    EXPECT_EQ(staying.m_seenCacheMode, 2u);
    EXPECT_TRUE(conf.IsHeavyModeEnabled());
}

} // namespace
