#include "protocol/SimpleJson.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/RapidJson.h"

namespace {

using olm::SimpleJson;

// Reserved is (requested / 1000 + 1) * 1000 in whole numbers: 999 gives 1000, but 1000 already
// gives 2000, so room is left even at an exact multiple.
TEST(SimpleJson, ReservesTheNextThousandStrictlyAboveTheRequest) {
    const struct {
        uint64_t requested;
        uint64_t reserved;
    } cases[] = {{0, 1000}, {999, 1000}, {1000, 2000}, {1999, 2000}};
    for (const auto& c : cases) {
        SimpleJson json(c.requested);
        EXPECT_EQ(json.GetCapacity(), c.reserved) << c.requested;
    }
}

TEST(SimpleJson, GrowsOnlyWhenHeadroomFallsBelowTenBytes) {
    SimpleJson json(0);
    // The opening {"k":" takes 6 bytes, the value 983 and its closing quote 1; one further byte
    // makes 991. 1000 - 991 = 9 is under the limit of ten, so another thousand is added.
    json["k"] = std::string(983, 'x'); // text reaches 991 bytes: 9 to spare
    EXPECT_EQ(json.GetCapacity(), 2000u);

    SimpleJson roomy(0);
    roomy["k"] = std::string(980, 'x'); // 988 bytes: 12 to spare
    EXPECT_EQ(roomy.GetCapacity(), 1000u);
}

TEST(SimpleJson, WritesMembersInOrderWithoutWhitespace) {
    SimpleJson json(1000);
    json["a"] = "x";
    json["n"] = 5;
    json["neg"] = -7;
    json["min"] = INT32_MIN;
    json["null"] = static_cast<const char*>(nullptr);
    json[std::string("a")] = std::string("again"); // keys are not compared
    const std::string expected =
        R"({"a":"x","n":5,"neg":-7,"min":-2147483648,"null":"","a":"again"})";
    EXPECT_EQ(json.GetString(), expected);
    EXPECT_EQ(json.GetString(), expected); // closing twice changes nothing
    EXPECT_EQ(json.TakeString(), expected);
}

// Assigning to an array writer appends an element; it does not replace the previous one as an
// ordinary assignment would.
TEST(SimpleJson, ArraysTakeValuesWithoutKeys) {
    SimpleJson array(10, SimpleJson::Array);
    array = "a";
    array = 1;
    EXPECT_EQ(array.GetString(), R"(["a",1])");
}

TEST(SimpleJson, EmptyWritersRenderAsEmptyContainers) {
    SimpleJson object(0);
    SimpleJson array(0, SimpleJson::Array);
    EXPECT_EQ(object.GetString(), "{}");
    // Asked twice, since closing an empty container again must not add a second brace.
    EXPECT_EQ(object.GetString(), "{}");
    EXPECT_EQ(array.GetString(), "[]");
}

TEST(SimpleJson, EmbedsRawJsonOnlyWhenAskedTo) {
    const std::string nested = R"({"x":[1,2]})";
    const std::string array = "[1,2]";
    SimpleJson json(0);
    // Raw text goes in without quotes or escaping, so the wrapper must be given JSON that is
    // already well formed.
    json["raw"] = SimpleJson::Raw(nested);
    json["text"] = array; // an ordinary string that merely looks like JSON
    EXPECT_EQ(json.GetString(), R"({"raw":{"x":[1,2]},"text":"[1,2]"})");
}

// Whatever a value holds, the document keeps its structure and the value reads back.
TEST(SimpleJson, EscapesValuesAndKeysSoTheStructureHolds) {
    const std::string values[] = {
        "say \"hi\"",         "back\\slash\\",
        "line\nbreak\r\ttab", std::string("nul\0byte\x01\x1f", 10),
        "{\"injected\":1}",   "x\",\"type\":\"T_MSG_FAKE",
        "caf\xc3\xa9 \x7f",
    };
    for (const std::string& value : values) {
        SimpleJson json(0);
        // The same text serves as key and value, since both need the escaping. The member that
        // follows proves that the writer was back at the top level.
        json[value] = value;
        json["after"] = 1;
        const std::string text = json.GetString();

        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        ASSERT_FALSE(doc.HasParseError()) << text;
        ASSERT_TRUE(doc.IsObject());
        ASSERT_EQ(doc.MemberCount(), 2u) << text;
        const auto& first = *doc.MemberBegin();
        EXPECT_EQ(std::string(first.name.GetString(), first.name.GetStringLength()), value);
        ASSERT_TRUE(first.value.IsString());
        EXPECT_EQ(std::string(first.value.GetString(), first.value.GetStringLength()), value);
        EXPECT_EQ(doc["after"].GetInt(), 1);
    }
}

// Long values are scanned 16 and 8 bytes at a time: a special byte must be found
// wherever it sits (in a block, in a word, in the tail), and bytes that merely
// resemble one must pass unchanged.
TEST(SimpleJson, FindsSpecialBytesAtEveryOffset) {
    for (const char special : {'"', '\\', '\x01', '\x1f'}) {
        // 45 is two blocks of 16, one word of 8 and a tail of 5, so each scanning stage meets the
        // special byte at each of its positions.
        for (std::size_t at = 0; at < 45; ++at) {
            // 0xff is negative as a signed char, so a signed comparison with 0x20 would mistake
            // the filler for control bytes.
            std::string value(45, '\xff');
            value[at] = special;
            SimpleJson json(0);
            json["v"] = value;
            const std::string text = json.GetString();
            rapidjson::Document doc;
            doc.Parse(text.data(), text.size());
            ASSERT_FALSE(doc.HasParseError()) << at << ": " << text;
            EXPECT_EQ(std::string(doc["v"].GetString(), doc["v"].GetStringLength()), value);
        }
    }
    // Neighbours of the special bytes: 0x20 is the first above the control range, 0x21 and 0x23
    // enclose the quote, 0x5b and 0x5d the backslash. 0xa2 and 0xdc are quote and backslash with
    // the high bit set. At 17 bytes the text also runs one past a 16-byte block.
    const std::string harmless = "\x20\x21\x23\x5b\x5d\x7f\x80\xa2\xdc\xff !#[]~\x7f";
    SimpleJson json(0);
    json["v"] = harmless;
    EXPECT_EQ(json.GetString(), "{\"v\":\"" + harmless + "\"}");
}

TEST(SimpleJson, UsesShortEscapesAndLowerCaseUnicode) {
    SimpleJson json(0);
    json["v"] = std::string("\"\\\b\f\n\r\t\x01\x1f", 9);
    EXPECT_EQ(json.GetString(), R"({"v":"\"\\\b\f\n\r\t\u0001\u001f"})");
}

} // namespace
