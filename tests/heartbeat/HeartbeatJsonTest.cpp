// The bounds the mergers rely on: the size estimate never falls short of the
// styled text, and a merged message of the largest size fits one frame.
#include "heartbeat/HeartbeatJson.h"

#include <random>

#include "heartbeat/HeartbeatFixture.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "support/DefaultKey.h"

namespace heartbeat_test {
namespace {

TEST(HeartbeatJsonTest, TheStyledSizeEstimateIsAnUpperBound) {
    // Covers what makes styled text longer than its content: escaped control characters, quotes
    // and backslashes, multi-byte and invalid UTF-8, the widest signed and unsigned 64-bit
    // integers, a long real number, empty containers and deep nesting.
    const std::string texts[] = {
        R"("plain")",
        "\"ctl\\u0001\\n\\t and \\\"quotes\\\" \\\\\"",
        "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xff\xfe\"",
        "-9223372036854775808",
        "18446744073709551615",
        "-1.2345678901234567e-300",
        "[]",
        "{}",
        R"([1,[2,[3,[4,{"k":[true,false,null]}]]]])",
        R"({"a":{"b":{"c":[1.5,"x",{"d":{}}]}},"e":[],"f":""})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Json::Value value;
        ASSERT_TRUE(heartbeat::ParseBounded(text, 1024, value));
        EXPECT_GE(heartbeat::StyledSize(value, 0), value.toStyledString().size());
        Json::Value wrapped;
        // Puts the same value below nested objects and arrays. Styled output indents each line by
        // its depth, so an estimate that ignored depth could hold for the bare value and fall
        // short here.
        wrapped["pods"][0]["data"]["plugins"][0]["v"] = value;
        EXPECT_GE(heartbeat::StyledSize(wrapped, 0), wrapped.toStyledString().size());
    }
}

TEST(HeartbeatJsonTest, TheEstimateOfAStringIsAnUpperBoundPerSequenceAndExactForUtf8) {
    // Well-formed text of each sequence length: estimated as written.
    for (const char* text : {"ascii", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                             "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"}) {
        const Json::Value value(text);
        EXPECT_EQ(heartbeat::StyledSize(value, 0), value.toStyledString().size()) << text;
    }
    // Random bytes, high ones most of all, cut anywhere: never written longer
    // than estimated.
    std::mt19937 random(21);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
        }
        const Json::Value value(bytes);
        ASSERT_GE(heartbeat::StyledSize(value, 0), value.toStyledString().size())
            << ::testing::PrintToString(bytes);
    }
}

TEST(HeartbeatJsonTest, AMergedMessageOfTheLargestSizeFitsOneFrame) {
    CProtocolKey::GetInstance()->SetProtocolKeyForTest("0123456789abcdef0123456789abcdef");
    // Incompressible text: the worst case for the new mode's compression.
    std::mt19937 random(7);
    std::string text(heartbeat::kMaxMergedBytes, ' ');
    for (char& c : text) {
        c = static_cast<char>(' ' + random() % 94);
    }
    for (bool newMode : {false, true}) {
        SCOPED_TRACE(newMode ? "new mode" : "classic mode");
        stEnvelopeContext context;
        context.strAppVersion = "5.0.1";
        context.strIdentityIp = "255.255.255.255";
        context.strMachineUuid = std::string(64, 'u');
        context.strDefaultKey = tarvo_test::kDefaultKey;
        context.bNewMode = newMode;
        std::string type = "T_MSG_OBJECT_HEARTS";
        std::string body;
        ASSERT_TRUE(CProtocol::SerializeWith(context, type, text, "", body, ""));
        EXPECT_LE(body.size(), 5242880u);
    }
    CProtocolKey::GetInstance()->ResetForTest();
}

} // namespace
} // namespace heartbeat_test

namespace heartbeat_test {
namespace {

// The facts and test settings reach the mergers from DIR/conf/agent_config.
TEST_F(HeartbeatFixture, AgentConfigKeysGiveTheHeartbeatFactsAndTheTestPeriod) {
    // The spaces around the equals sign are not part of the values, as the joined comparison below
    // shows.
    ASSERT_TRUE(tarvo_test::WriteFile(appDir.file("conf/agent_config"),
                                      "self_guard_version = 7.1\n"
                                      "self_guard_config = cfg\n"
                                      "self_guard_config_md5 = abc\n"
                                      "self_guard_enable = yes\n"
                                      "self_guard_mode = ko\n"
                                      "python_loader_version = 3.2\n"
                                      "vexa_agent_name = VexaAgent\n"
                                      "vexa_config_md5 = c1\n"
                                      "vexa_rule_config_md5 = r1\n"
                                      "report_period_ms = 2000\n"));
    ASSERT_TRUE(config->Load(appDir.path()));
    std::string version, text, md5;
    EXPECT_TRUE(config->GetSelfGuardInfo(version, text, md5));
    EXPECT_EQ(version + "|" + text + "|" + md5, "7.1|cfg|abc");
    EXPECT_TRUE(config->SelfGuardDriverIsEnable());
    // The mode is text in the file but a number to callers: ko gives 1.
    EXPECT_EQ(config->SelfGuardDriverMode(), 1);
    EXPECT_EQ(config->GetPythonLoaderVersion(), "3.2");
    EXPECT_EQ(config->GetVexaAgentName(), "VexaAgent");
    EXPECT_TRUE(config->GetVexaConfigMd5(md5));
    EXPECT_EQ(md5, "c1");
    EXPECT_TRUE(config->GetVexaRuleConfigMd5(md5));
    EXPECT_EQ(md5, "r1");
    EXPECT_EQ(heartbeat::ReportPeriodMs(), 2000u);

    // 999 and 60001 lie just outside the accepted range; the others are not a plain number and a
    // negative one. Each gives 60000 rather than the 2000 read before, and SetValue takes effect
    // without another Load.
    for (const char* outOfRange : {"999", "60001", "2s", "-2000"}) {
        config->SetValue("report_period_ms", outOfRange);
        EXPECT_EQ(heartbeat::ReportPeriodMs(), 60000u) << outOfRange;
    }
}

} // namespace
} // namespace heartbeat_test
