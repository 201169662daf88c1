/*
 * Checks the conversion between the history record and its JSON text in both directions. Rendering
 * is tested by parsing the result back and by looking at its layout. Parsing is tested with
 * broken, oddly typed and loosely formatted input, mostly starting from a fully filled record so
 * that a member which was cleared, kept or overwritten can be told apart.
 */
#include "config/HistoryInfoParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

// Each member has its own non-default value, so one that is dropped or swapped with another makes
// the comparison fail.
stHistoryInfo FullInfo() {
    stHistoryInfo info;
    info.tcp_domain = "t.example.com";
    info.tcp_ip = "192.0.2.10";
    info.http_get_domain = "get.example.com";
    info.http_post_domain = "post.example.com";
    info.instance_id = "i-0abc";
    info.cache_mode = -3;
    info.fail_time_with_update2 = 1;
    info.success_time_with_update2 = 1700000000;
    // Above 2^31 - 1, so it would not survive a 32-bit signed integer; the next value is the
    // largest that 64 signed bits can hold.
    info.meta_server_fail_time = 4102444800;
    info.meta_server_success_time = 9223372036854775807LL;
    return info;
}

TEST(HistoryInfoParser, RenderedTextParsesBackToTheSameValues) {
    stHistoryInfo original = FullInfo();
    stHistoryInfo parsed;
    ASSERT_TRUE(CHistoryInfoParser::Parse(CHistoryInfoParser::Render(original), parsed));
    EXPECT_TRUE(parsed == original);
}

TEST(HistoryInfoParser, RenderWritesOneMemberPerLineInKeyOrder) {
    std::string text = CHistoryInfoParser::Render(FullInfo());
    const Strings keys = {"cache_mode",
                          "fail_time_with_update2",
                          "http_get_domain",
                          "http_post_domain",
                          "instance_id",
                          "meta_server_fail_time",
                          "meta_server_success_time",
                          "success_time_with_update2",
                          "tcp_domain",
                          "tcp_ip"};
    // Zero works as the start because the opening brace comes before the first key, which puts
    // that key at a position above 0.
    std::string::size_type previous = 0;
    for (const std::string& key : keys) {
        // The quotes and the separator make the search match a whole key and not part of another
        // name or a value.
        std::string::size_type at = text.find("\"" + key + "\" : ");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, previous) << key;
        previous = at;
    }
    EXPECT_NE(text.find("\"cache_mode\" : -3,\n"), std::string::npos) << text;
}

TEST(HistoryInfoParser, TextThatIsNotAnObjectLeavesEverythingUntouched) {
    // Covers text that is not JSON as well as valid JSON whose top level is no object, such as 42
    // or null.
    const char* texts[] = {"", "{", "[1,2]", "\"text\"", "42", "null", "{\"tcp_ip\":}"};
    for (const char* text : texts) {
        stHistoryInfo info = FullInfo();
        EXPECT_FALSE(CHistoryInfoParser::Parse(text, info)) << text;
        EXPECT_TRUE(info == FullInfo()) << text;
    }
}

TEST(HistoryInfoParser, DeepNestingFailsWithoutCrashing) {
    // A parser that recursed once per bracket without a limit could exhaust the stack here; it
    // must report failure instead.
    std::string deep(100000, '[');
    stHistoryInfo info;
    EXPECT_FALSE(CHistoryInfoParser::Parse("{\"tcp_ip\":" + deep, info));
}

TEST(HistoryInfoParser, WrongTypesClearStringsAndKeepNumbers) {
    stHistoryInfo info = FullInfo();
    Strings bad;
    // One bad member does not fail the parse. The numbers are rejected for different reasons: a
    // string, a negative time, a fraction, and 2^64 - 1, which exceeds the signed 64-bit range.
    ASSERT_TRUE(CHistoryInfoParser::Parse("{\"tcp_ip\": 17, \"tcp_domain\": \"new.example.com\","
                                          " \"instance_id\": null,"
                                          " \"cache_mode\": \"3\","
                                          " \"meta_server_fail_time\": -5,"
                                          " \"meta_server_success_time\": 1.5,"
                                          " \"fail_time_with_update2\": 18446744073709551615,"
                                          " \"success_time_with_update2\": 7}",
                                          info, &bad));
    EXPECT_EQ(info.tcp_ip, "");
    EXPECT_EQ(info.tcp_domain, "new.example.com");
    // A null string is cleared like a missing one and, unlike the number in tcp_ip, is not listed
    // as bad.
    EXPECT_EQ(info.instance_id, "");
    EXPECT_EQ(info.http_get_domain, "") << "a missing string key clears its member";
    EXPECT_EQ(info.cache_mode, FullInfo().cache_mode);
    EXPECT_EQ(info.meta_server_fail_time, FullInfo().meta_server_fail_time);
    EXPECT_EQ(info.meta_server_success_time, FullInfo().meta_server_success_time);
    EXPECT_EQ(info.fail_time_with_update2, FullInfo().fail_time_with_update2);
    EXPECT_EQ(info.success_time_with_update2, 7);
    // The names come in a fixed order and not in that of the text, where fail_time_with_update2
    // follows both meta server times.
    EXPECT_EQ(bad, (Strings{"tcp_ip", "cache_mode", "fail_time_with_update2",
                            "meta_server_fail_time", "meta_server_success_time"}));
}

TEST(HistoryInfoParser, AcceptsAnyOrderLayoutAndComments) {
    stHistoryInfo info;
    ASSERT_TRUE(CHistoryInfoParser::Parse("// saved by an older agent\n"
                                          "{\"cache_mode\":3,\"tcp_ip\":\"192.0.2.1\",\n"
                                          "  \"tcp_domain\" : \"t\" }",
                                          info));
    EXPECT_EQ(info.cache_mode, 3);
    EXPECT_EQ(info.tcp_ip, "192.0.2.1");
    EXPECT_EQ(info.tcp_domain, "t");
}

} // namespace
