#include "config/NetWorkConfigParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DefaultKey.h"

namespace {

using Strings = std::vector<std::string>;

// Prints the text when parsing fails and still returns the values, so the caller's own checks run
// as well.
stNetWorkConfigValues ParseOk(const std::string& text) {
    stNetWorkConfigValues values;
    EXPECT_TRUE(CNetWorkConfigParser::Parse(text, values)) << text;
    return values;
}

TEST(NetWorkConfigParser, EmptyTextGivesEveryDefault) {
    stNetWorkConfigValues v = ParseOk("");
    EXPECT_TRUE(v.tcp_srv_domain.empty());
    EXPECT_TRUE(v.http_srv_domain.empty());
    EXPECT_EQ(v.network_loop_time, 100);
    EXPECT_EQ(v.t_srv_port, 80);
    EXPECT_TRUE(v.port_valid); // the default "80" converts
    EXPECT_FALSE(v.verify_uuid);
    EXPECT_FALSE(v.new_mode);
    EXPECT_FALSE(v.https_enable);
    const stNetWorkSettings& s = v.settings;
    EXPECT_EQ(s.default_key, tarvo_test::kDefaultKey);
    EXPECT_EQ(s.server_public_key, "conf/server_public.pem");
    EXPECT_EQ(s.meta_server_addr, "");
    EXPECT_EQ(s.update_host, "");
    EXPECT_EQ(s.update2_host, "");
    EXPECT_EQ(s.update_host_prefix, "");
    EXPECT_EQ(s.cdn_marker, "");
    EXPECT_TRUE(s.dmidecode_md5.empty());
    EXPECT_EQ(s.meta_hosts.at("huawei"), "169.254.169.254");
    EXPECT_EQ(s.meta_hosts.at("aws"), "169.254.169.254");
    EXPECT_EQ(s.meta_hosts.at("azure"), "169.254.169.254");
    EXPECT_EQ(s.meta_hosts.at("tencent"), "metadata.tencentyun.com");
    EXPECT_EQ(s.meta_hosts.at("volcengine"), "100.96.0.96");
    EXPECT_EQ(s.meta_hosts.at("google"), "metadata.google.internal");
}

// The same number goes to both keys because their ranges differ: a port may be 0 to 65535, a loop
// time 1 to 2147483647. So "0" is good only as a port and "70000" only as a loop time.
TEST(NetWorkConfigParser, PortAndLoopTimeBounds) {
    struct Case {
        const char* value;
        bool portValid;
        int32_t port;
        bool loopValid;
        int32_t loop;
    } cases[] = {
        {"8080", true, 8080, true, 8080},
        {"0", true, 0, false, 100},
        {"65535", true, 65535, true, 65535},
        {"70000", false, 80, true, 70000},
        {"-1", false, 80, false, 100},
        {"abc", false, 80, false, 100},
        {"12x", false, 80, false, 100},
        {"", false, 80, false, 100},
        {"2147483647", false, 80, true, 2147483647},
        {"2147483648", false, 80, false, 100}, // above 2^31 - 1: would wrap negative
    };
    for (const Case& c : cases) {
        std::string value = c.value;
        stNetWorkConfigValues v =
            ParseOk("t_srv_port=" + value + "\nnetwork_loop_time=" + value + "\n");
        EXPECT_EQ(v.port_valid, c.portValid) << value;
        // The number is compared only when it was accepted; the 80 and 100 in the rejected rows
        // are not checked here.
        if (c.portValid) {
            EXPECT_EQ(v.t_srv_port, c.port) << value;
        }
        EXPECT_EQ(v.loop_time_valid, c.loopValid) << value;
        if (c.loopValid) {
            EXPECT_EQ(v.network_loop_time, c.loop) << value;
        }
    }
}

// 1, yes, y, true and on mean true, with capitals accepted as the rows show. An unknown word such
// as "maybe" or an empty value gives false and does not fail the parse.
TEST(NetWorkConfigParser, BooleanRule) {
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {
        {"1", true},    {"yes", true},    {"Y", true},   {"true", true},   {"On", true},
        {"on", true},   {"0", false},     {"no", false}, {"false", false}, {"off", false},
        {"OFF", false}, {"maybe", false}, {"", false},
    };
    for (const Case& c : cases) {
        std::string value = c.value;
        // All three switches get the same value to show that they share one rule.
        stNetWorkConfigValues v = ParseOk("new_mode=" + value + "\nverify_uuid=" + value +
                                          "\nhttps_enable=" + value + "\n");
        EXPECT_EQ(v.new_mode, c.expected) << value;
        EXPECT_EQ(v.verify_uuid, c.expected) << value;
        EXPECT_EQ(v.https_enable, c.expected) << value;
    }
}

// Empty pieces are dropped, so "a||b|" gives a and b, and an empty value gives an empty list and
// not a list with one empty name.
TEST(NetWorkConfigParser, DomainListsSplitAtBarInOrder) {
    struct Case {
        const char* value;
        Strings expected;
    } cases[] = {
        {"a.example.com|b.example.com|c.example.com",
         {"a.example.com", "b.example.com", "c.example.com"}},
        {"one.example.com", {"one.example.com"}},
        {"a||b|", {"a", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string value = c.value;
        // The last line has no newline, so this also shows that an unterminated final line is
        // read.
        stNetWorkConfigValues v = ParseOk("t_srv_domain=" + value + "\nh_srv_domain=" + value);
        EXPECT_EQ(v.tcp_srv_domain, c.expected) << value;
        EXPECT_EQ(v.http_srv_domain, c.expected) << value;
    }
}

TEST(NetWorkConfigParser, CommentsCaseAndRepeatedKeys) {
    stNetWorkConfigValues v = ParseOk("; a comment\n"
                                      "# t_srv_port=1\n"
                                      "T_SRV_PORT=2\n"
                                      "t_srv_port = 3\n"
                                      "New_Mode=on\n"
                                      "[other]\n"
                                      "t_srv_port=4\n"
                                      "verify_uuid=1\n");
    // Key case is ignored and the last entry wins: 2 is replaced by 3. The commented 1 is skipped,
    // and the 4 belongs to another section.
    EXPECT_EQ(v.t_srv_port, 3);
    EXPECT_TRUE(v.new_mode);
    EXPECT_FALSE(v.verify_uuid) << "keys below a section header are not read";
}

TEST(NetWorkConfigParser, DeploymentSettings) {
    stNetWorkConfigValues v = ParseOk("default_key=00000000-1111-2222-3333-444444444444\n"
                                      "server_public_key=/etc/keys/server.pem\n"
                                      "meta_server_addr=127.0.0.1:8081\n"
                                      "update_host=upd.example.com:8443\n"
                                      "update2_host=upd2.example.com\n"
                                      "update_host_prefix=upd.\n"
                                      "cdn_marker=cdn.\n"
                                      "dmidecode_md5= AAAA , bbbb,,cccc,dddd\n"
                                      "meta_host_aws=127.0.0.1:9000\n"
                                      "meta_host_google=\n");
    const stNetWorkSettings& s = v.settings;
    EXPECT_EQ(s.default_key, "00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(s.server_public_key, "/etc/keys/server.pem");
    EXPECT_EQ(s.meta_server_addr, "127.0.0.1:8081");
    // An address may carry a port, which stays part of the string.
    EXPECT_EQ(s.update_host, "upd.example.com:8443");
    EXPECT_EQ(s.update2_host, "upd2.example.com");
    EXPECT_EQ(s.update_host_prefix, "upd.");
    EXPECT_EQ(s.cdn_marker, "cdn.");
    // Entries are trimmed and lowercased, empty ones are skipped, and the list stops at three:
    // AAAA becomes aaaa, the gap after bbbb does not use up a place, and dddd is dropped.
    EXPECT_EQ(s.dmidecode_md5, (Strings{"aaaa", "bbbb", "cccc"}));
    EXPECT_EQ(s.meta_hosts.at("aws"), "127.0.0.1:9000");
    EXPECT_EQ(s.meta_hosts.at("google"), "metadata.google.internal") << "empty keeps default";
}

TEST(NetWorkConfigParser, ServerTlsSettings) {
    const stNetWorkSettings off = ParseOk("").settings;
    EXPECT_FALSE(off.t_srv_tls);
    EXPECT_EQ(off.t_srv_tls_ca, "conf/root.crt");
    EXPECT_EQ(off.t_srv_tls_name, "");
    const stNetWorkConfigValues on = ParseOk(
        "t_srv_tls=1\nt_srv_tls_ca=conf/site-root.pem\nt_srv_tls_name= mgmt.example.com \n");
    EXPECT_TRUE(on.settings.t_srv_tls);
    EXPECT_EQ(on.settings.t_srv_tls_ca, "conf/site-root.pem");
    EXPECT_EQ(on.settings.t_srv_tls_name, "mgmt.example.com");
    EXPECT_TRUE(on.mistakes.empty()) << "the keys are known";
    EXPECT_EQ(ParseOk("t_srv_tls=1\nt_srv_tls_ca=\n").settings.t_srv_tls_ca, "conf/root.crt");
}

TEST(NetWorkConfigParser, EmptyKeySettingsKeepTheirDefaults) {
    stNetWorkConfigValues v = ParseOk("default_key=\nserver_public_key=\n");
    EXPECT_EQ(v.settings.default_key, tarvo_test::kDefaultKey);
    EXPECT_EQ(v.settings.server_public_key, "conf/server_public.pem");
}

// The first entry that starts with the prefix, in any letter case, supplies the root, which keeps
// its own case. In the first row upd.other.com would match too but comes later. An empty prefix
// matches nothing.
TEST(NetWorkConfigParser, RootDomainFromUpdateHostEntry) {
    struct Case {
        Strings domains;
        const char* prefix;
        bool found;
        const char* root;
    } cases[] = {
        {{"api.example.com", "upd.example.com", "upd.other.com"}, "upd.", true, "example.com"},
        {{"UPD.Example.com"}, "upd.", true, "Example.com"},
        // the prefix labels recur inside the root: only the leading copy goes
        {{"upd.cupd.example.com"}, "upd.", true, "cupd.example.com"},
        {{"api.example.com"}, "upd.", false, ""},
        {{"upd.example.com"}, "", false, ""},
        {{}, "upd.", false, ""},
    };
    for (const Case& c : cases) {
        // The marker shows that the output is left alone when no entry matches.
        std::string root = "unchanged";
        EXPECT_EQ(CNetWorkConfigParser::FindRootDomain(c.domains, c.prefix, root), c.found);
        EXPECT_EQ(root, c.found ? c.root : "unchanged");
    }
}

// The old line is removed whatever its case and spacing, and the new one goes to the end of the
// unnamed section, which is the end of the text or just before the first header. Longer keys,
// comments, blank lines and the same key in a named section stay. Without a header the result has
// no final newline; with one, the last line gets it.
TEST(NetWorkConfigParser, ReplaceHttpsLineKeepsEveryOtherLine) {
    struct Case {
        Strings lines;
        bool enable;
        const char* expected;
    } cases[] = {
        {{"t_srv_port=80", "https_enable=1", "https_enable_legacy=1", "# https_enable=1", ""},
         false,
         "t_srv_port=80\nhttps_enable_legacy=1\n# https_enable=1\n\nhttps_enable=0"},
        {{"HTTPS_Enable = 0", "new_mode=1"}, true, "new_mode=1\nhttps_enable=1"},
        {{}, true, "https_enable=1"},
        // the key must stay in the unnamed section
        {{"new_mode=1", "[extra]", "https_enable=1"},
         false,
         "new_mode=1\nhttps_enable=0\n[extra]\nhttps_enable=1\n"},
        // an indented header is a header too
        {{"new_mode=1", "  [extra]", "https_enable=1"},
         false,
         "new_mode=1\nhttps_enable=0\n  [extra]\nhttps_enable=1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CNetWorkConfigParser::ReplaceHttpsLine(c.lines, c.enable), c.expected);
    }
}

TEST(NetWorkConfigParser, ReplacedTextReadsBackTheNewValue) {
    // The https_enable=1 left under [extra] must not override the new 0, which holds because the
    // parser ignores keys below a header.
    std::string text = CNetWorkConfigParser::ReplaceHttpsLine(
        {"https_enable=1", "new_mode=1", "[extra]", "https_enable=1"}, false);
    stNetWorkConfigValues v = ParseOk(text);
    EXPECT_FALSE(v.https_enable);
    EXPECT_TRUE(v.new_mode);
}

TEST(NetWorkConfigParser, MistakesAreNamed) {
    struct Case {
        const char* text;
        Strings mistakes;
    } cases[] = {
        {"t_srv_prot=443\n",
         {"network_config: unknown key \"t_srv_prot\", did you mean \"t_srv_port\"?"}},
        {"NEW_MOD=1\n", {"network_config: unknown key \"NEW_MOD\", did you mean \"new_mode\"?"}},
        {"colour=blue\n", {"network_config: unknown key \"colour\", ignored"}},
        {"t_srv_port=abc\n",
         {"network_config: t_srv_port \"abc\" is not a number, using the default 80"}},
        {"t_srv_port=70000\n",
         {"network_config: t_srv_port \"70000\" is out of range (0 to "
          "65535), using the default 80"}},
        {"network_loop_time=0\n",
         {"network_config: network_loop_time \"0\" is out of range (1 "
          "to 2147483647), using the default 100"}},
        {"network_loop_time=fast\n",
         {"network_config: network_loop_time \"fast\" is not a number, using the default 100"}},
        // Order of the file; known keys in any case and unnamed-section keys only.
        {"zz=1\nT_SRV_PORT=8080\nmeta_host_aws=x\nidentity_https=1\nyy=2\n[s]\nqq=3\n",
         {"network_config: unknown key \"zz\", ignored",
          "network_config: unknown key \"yy\", ignored",
          "network_config: section \"[s]\" is not read, its keys \"qq\" ignored (keys are read "
          "only above the first section)"}},
        // Every section is named with what it holds, an empty one too.
        {"t_srv_domain=a\n[server]\nt_srv_domain=b\nnew_mode=1\n[empty]\n",
         {"network_config: section \"[server]\" is not read, its keys \"t_srv_domain\", "
          "\"new_mode\" ignored (keys are read only above the first section)",
          "network_config: section \"[empty]\" is not read (keys are read only above the first "
          "section)"}},
        {"t_srv_port=1\\x\"y\n",
         {"network_config: t_srv_port \"1\\x5cx\\x22y\" is not a number, using the default 80"}},
        {"spool_mb=65537\nspool_max_age_hours=0\n",
         {"network_config: spool_mb \"65537\" is out of range (0 to 65536), using the default 0",
          "network_config: spool_max_age_hours \"0\" is out of range (1 to 720), using the "
          "default 168"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseOk(c.text).mistakes, c.mistakes) << c.text;
    }
}

TEST(NetWorkConfigParser, SpoolSettingsKeepTheirDefaultsUnlessInRange) {
    struct Case {
        const char* text;
        int64_t mb, hours;
    } cases[] = {
        {"", 0, 168},
        {"spool_mb=256\nspool_max_age_hours=720\n", 256, 720},
        {"spool_mb=65536\nspool_max_age_hours=1\n", 65536, 1},
        {"spool_mb=-1\nspool_max_age_hours=721\n", 0, 168},
        {"spool_mb=big\n", 0, 168},
    };
    for (const Case& c : cases) {
        const stNetWorkConfigValues v = ParseOk(c.text);
        EXPECT_EQ(v.settings.spool_mb, c.mb) << c.text;
        EXPECT_EQ(v.settings.spool_max_age_hours, c.hours) << c.text;
    }
}

} // namespace
