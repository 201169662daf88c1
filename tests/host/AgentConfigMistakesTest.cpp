/*
 * Checks the messages an administrator gets for mistakes in the agent_config text.
 * ParseAgentConfig is run on small texts and its list of mistakes compared word for word;
 * CConfigKeyCheck, which picks the suggested key and quotes foreign text, is then tested on its
 * own. A mistake is not a failure: parsing succeeds and the default applies.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ConfigKeyCheck.h"
#include "host/AgentConfig.h"

namespace {

using Strings = std::vector<std::string>;

TEST(AgentConfigMistakes, UnknownKeysAndBadValuesAreNamed) {
    struct Case {
        const char* text;
        Strings mistakes;
    } cases[] = {
        {"machine_nam=web\n",
         {"agent_config: unknown key \"machine_nam\", did you mean \"machine_name\"?"}},
        {"Heavy_Mod=1\n",
         {"agent_config: unknown key \"Heavy_Mod\", did you mean \"heavy_mode\"?"}},
        {"loglevel=4\n", {"agent_config: unknown key \"loglevel\", ignored"}},
        {"queue_size_ratio=abc\n",
         {"agent_config: queue_size_ratio \"abc\" is not a positive "
          "number, using the default 1"}},
        {"heavy_mode=maybe\n",
         {"agent_config: heavy_mode \"maybe\" is not a boolean (1/0, "
          "true/false, yes/no, on/off), using the default off"}},
        {"cert_switch=-1\n",
         {"agent_config: cert_switch \"-1\" is not an unsigned integer, "
          "using the default 0"}},
        {"metrics_period=0\n",
         {"agent_config: metrics_period \"0\" is not a number of seconds "
          "from 1 to 3600, using the default 60"}},
        {"client_version=1\nHEAVY_MODE=on\ncache_mode=3\nmetrics_file=off\nmetrics_period=5\n"
         "[x]\nother=1\n",
         {}},
    };
    // The last case has no mistakes: keys match in any letter case, and "other" is not reported
    // because it stands in another section.
    for (const Case& c : cases) {
        AgentConfig config;
        Strings bad, mistakes;
        ASSERT_TRUE(ParseAgentConfig(c.text, config, bad, &mistakes)) << c.text;
        EXPECT_EQ(mistakes, c.mistakes) << c.text;
    }
}

TEST(ConfigKeyCheck, NearestKeyOnlyWhenClose) {
    // The order matters for ties: "x_srv_domain" is one letter away from both domain keys, and the
    // first listed wins.
    const Strings known = {"t_srv_port", "t_srv_domain", "h_srv_domain", "new_mode"};
    struct Case {
        const char* key;
        const char* nearest;
    } cases[] = {
        {"t_srv_prot", "t_srv_port"},
        {"T_SRV_PORT", "t_srv_port"},
        {"h_srv_domian", "h_srv_domain"},
        {"x_srv_domain", "t_srv_domain"},
        {"nem", ""},
        {"ab", ""},
        {"port", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CConfigKeyCheck::NearestKey(c.key, known), c.nearest) << c.key;
    }
    // Cut to 64 characters before the dots, so the newline at position 71 is gone.
    EXPECT_EQ(CConfigKeyCheck::Quoted(std::string(70, 'a') + "\n"),
              "\"" + std::string(64, 'a') + "...\"");
    // Control characters become \x and two hex digits, which keeps the message on one line.
    EXPECT_EQ(CConfigKeyCheck::Quoted("a\nb\x7f"), "\"a\\x0ab\\x7f\"");
}

} // namespace
