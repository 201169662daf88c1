/*
 * Pins down what the metadata JSON readers accept and what they turn into an empty result. The
 * first tests call the path lookup and the huawei uuid reader directly with well-formed, mistyped
 * and oversized text. The later ones parse descriptor lists, first through ParseCloudMetaDataList
 * and then through CCloudMetaServer, where the stored list and the log lines are checked as well.
 * Text from outside is treated as untrusted throughout: a wrong type, excessive depth or excessive
 * length must end in a refusal.
 */
#include "cloudmeta/CloudMetaJson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudmeta/CloudMetaServer.h"
#include "support/LogCapture.h"

namespace {

TEST(CloudMetaJsonTest, XpathFindsOnlyStringsAlongObjectMembers) {
    // The table below holds pointers into this string, so it has to outlive the loop.
    const std::string doc =
        R"({"a":{"b":{"id":"i-1","n":7,"nul":null,"arr":["x"]}},"top":"t","e":""})";
    const struct {
        const char* json;
        const char* xpath;
        bool ok;
        const char* out;
    } cases[] = {
        {doc.c_str(), "a/b/id", true, "i-1"},
        {doc.c_str(), "/a/b/id", true, "i-1"}, // empty parts are dropped by the split
        {doc.c_str(), "top", true, "t"},
        {doc.c_str(), "e", true, ""},
        {doc.c_str(), "a/b/n", false, ""},     // a number is no id
        {doc.c_str(), "a/b/nul", false, ""},   // null
        {doc.c_str(), "a/b/arr/0", false, ""}, // arrays are not walked
        {doc.c_str(), "a/b/id/x", false, ""},  // through a string
        {doc.c_str(), "a/missing", false, ""},
        {doc.c_str(), "/", false, ""},
        {doc.c_str(), "", false, ""},
        {"", "a", false, ""},
        {R"(["a"])", "a", false, ""},
        {R"("just a string")", "a", false, ""},
        {"{not json", "a", false, ""},
    };
    for (const auto& c : cases) {
        // Starts with a value no case expects, so a failed lookup passes only if it also clears
        // the output.
        std::string out = "stale";
        EXPECT_EQ(get_xpath_json(c.json, c.xpath, out), c.ok) << c.json << " " << c.xpath;
        EXPECT_EQ(out, c.out) << c.json << " " << c.xpath;
    }
}

TEST(CloudMetaJsonTest, HostileTextIsRefusedBeforeParsing) {
    std::string out;
    // 200000 nested arrays would exhaust the stack of a parser that recurses once per level, so
    // the refusal has to come before parsing.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(get_xpath_json(deep, "a", out));
    // Builds valid JSON nested 40 objects deep around the string "x". The text is only 243
    // characters long (40 * 5 + 3 + 40), so depth is what sets it apart.
    const std::string deepObject = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) {
            s += "{\"a\":";
        }
        s += "\"x\"";
        s += std::string(40, '}');
        return s;
    }();
    EXPECT_FALSE(get_xpath_json(deepObject, "a/a", out));
    // The value alone is as long as the limit and the wrapping adds 8 characters, so the text is
    // just over it. Without the limit, path "a" would find a string here and succeed.
    EXPECT_FALSE(
        get_xpath_json("{\"a\":\"" + std::string(kMaxMetaJsonBytes, 'x') + "\"}", "a", out));
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData(deep), "");
}

// The wrong shapes give an empty id rather than a converted one: -1 does not become "-1", and an
// object inside an array is not searched.
TEST(CloudMetaJsonTest, HuaweiUuidOnlyFromAStringMemberOfAnObject) {
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData(R"({"uuid":"abc","name":"vm"})"), "abc");
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData(R"({"uuid":{}})"), "");
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData(R"({"uuid":-1})"), "");
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData(R"([{"uuid":"abc"}])"), "");
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData("17"), "");
    EXPECT_EQ(GetInstanceIdFromHuaWeiMetaData(R"({"name":"vm"})"), "");
}

// A non-empty extra is placed behind the last member and therefore has to begin with a comma.
std::string Descriptor(const std::string& cloud, const std::string& extra = std::string()) {
    return R"({"cloud_type":")" + cloud +
           R"(","match_type":"vendor","match_value":"v","url":"http://h/x","method":"GET",)"
           R"("headers":["A: 1","B: 2"],"body":"","res_id_fetch_type":"RAW","json_xpath":"")" +
           extra + "}";
}

TEST(CloudMetaJsonTest, DescriptorListTakesCompleteObjectsOnly) {
    // Five array entries: a complete one, one without json_xpath, a bare string, one with wrongly
    // typed members and one with a number among its headers. A missing member or a non-object
    // skips the entry, while a member of the wrong type is kept as empty. That makes 2 skipped and
    // 3 kept.
    const std::string text = R"({"other":1,"linux":[)" + Descriptor("one") + "," +
                             R"({"cloud_type":"no-xpath","match_type":"vendor","match_value":"v",)"
                             R"("url":"u","method":"GET","headers":[],"body":"",)"
                             R"("res_id_fetch_type":"RAW"},)" +
                             R"("not an object",)" +
                             R"({"cloud_type":7,"match_type":"file","match_value":"/x","url":"u",)"
                             R"("method":"GET","headers":"A: 1","body":{},)"
                             R"("res_id_fetch_type":"RAW","json_xpath":""},)" +
                             R"({"cloud_type":"hdr","match_type":"vendor","match_value":"v",)"
                             R"("url":"u","method":"GET","headers":["A: 1",5],"body":"",)"
                             R"("res_id_fetch_type":"RAW","json_xpath":""}]})";
    std::vector<CloudMetaData> list;
    std::size_t skipped = 0;
    ASSERT_EQ(ParseCloudMetaDataList(text, list, skipped), enCloudMetaParseError::kNone);
    EXPECT_EQ(skipped, 2u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].cloud_type, "one");
    EXPECT_EQ(list[0].headers, (std::vector<std::string>{"A: 1", "B: 2"}));
    EXPECT_EQ(list[0].url, "http://h/x");
    EXPECT_EQ(list[1].cloud_type, ""); // a number becomes empty
    EXPECT_EQ(list[1].match_type, "file");
    EXPECT_TRUE(list[1].headers.empty()); // a string "headers" gives no header lines
    EXPECT_EQ(list[1].body, "");
    // The number 5 becomes an empty line instead of being dropped, so the header list keeps its
    // length.
    EXPECT_EQ(list[2].headers, (std::vector<std::string>{"A: 1", ""}));
}

TEST(CloudMetaJsonTest, PrepareFromTextKeepsTheListOnWholeTextFailures) {
    CCloudMetaServer server;
    tarvo_test::LogCapture log;
    // Loads one good descriptor first, so that a failure which wrongly cleared the list would show
    // as a count of 0.
    ASSERT_TRUE(server.PrepareMetaDataFromText(R"({"linux":[)" + Descriptor("one") + "]}"));
    ASSERT_EQ(server.MetaDataCountForTest(), 1u);

    const struct {
        const char* text;
        const char* message;
    } failures[] = {
        {"{oops", "Failed to parse cloud meta data, {oops"},
        {R"(["linux"])", "platform tag invalid, failed to parse cloud meta data"},
        {R"({"windows":[]})", "platform tag invalid, failed to parse cloud meta data"},
        {R"({"linux":{}})", "platform config not array, failed to parse cloud meta data"},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(server.PrepareMetaDataFromText(f.text)) << f.text;
        EXPECT_TRUE(log.Has(3, f.message)) << f.text;
        EXPECT_EQ(server.MetaDataCountForTest(), 1u) << f.text;
    }
    // Peer text in a log line is cut short and cannot start a line of its own.
    EXPECT_FALSE(
        server.PrepareMetaDataFromText("{\"linux\":1,\"x\":\"a\nb" + std::string(5000, 'z')));
    // The line break inside the text must appear in the log as a backslash and an n, not as a real
    // break.
    EXPECT_TRUE(log.Has(3, "a\\nb"));
    // The refused text is over 5000 bytes, so a record below 1024 proves that it was cut.
    for (const auto& record : log.Records()) {
        EXPECT_LT(record.second.size(), 1024u);
    }

    // An empty array empties the list.
    EXPECT_FALSE(server.PrepareMetaDataFromText(R"({"linux":[]})"));
    // A false result does not always mean that the old list was kept: a well-formed but empty
    // array replaces it.
    EXPECT_EQ(server.MetaDataCountForTest(), 0u);
    EXPECT_FALSE(server.PrepareMetaDataFromText(R"({"linux":[1]})"));
    EXPECT_TRUE(log.Has(3, "Invalid cloud meta data, not object"));
}

} // namespace
