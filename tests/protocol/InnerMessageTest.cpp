/*
 * Checks the two CProtocol helpers that pick an inner message out of JSON text, ScanInnerType for
 * its type and ExtractNestedData for its payload. Both are run over tables of well-formed and
 * broken texts, where an empty result means nothing usable was found, and then over every
 * truncation of one payload.
 */
#include <string>

#include <gtest/gtest.h>

#include "protocol/Protocol.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

// A pass is used up by each "type" key, even one without a colon or with a number as its value.
// With a, b and c in front, T_MSG_D is found in the fourth pass; one more key in front and the
// result is empty. The scan is looser than JSON: it accepts \v and \f around the colon and text
// without outer braces.
TEST(InnerTypeScan, TakesTheFirstPrefixedValueWithinFourPasses) {
    const Case cases[] = {
        {"nested type", R"({"type":"sub","data":{"type":"T_MSG_OS_VERSION","data":{}}})",
         "T_MSG_OS_VERSION"},
        {"first already prefixed", R"({"type":"T_MSG_SUBPROCESS","data":{"type":"T_MSG_X"}})",
         "T_MSG_SUBPROCESS"},
        {"prefix in any case", R"({"type":"t_Msg_low"})", "t_Msg_low"},
        {"whitespace around colon", "{\"type\" \t\n:\v\f\r \"T_MSG_A\"}", "T_MSG_A"},
        {"no colon, next pass", R"({"type" "x","type":"T_MSG_B"})", "T_MSG_B"},
        {"number value, next pass", R"({"type":5,"type":"T_MSG_C"})", "T_MSG_C"},
        {"fourth pass", R"("type":"a","type":"b","type":"c","type":"T_MSG_D")", "T_MSG_D"},
        {"fifth is never reached",
         R"("type":"a","type":"b","type":"c","type":"d","type":"T_MSG_E")", ""},
        {"no type key", R"({"kind":"T_MSG_A"})", ""},
        {"empty", "", ""},
        {"ends after key", "{\"type\"  ", ""},
        {"ends after colon", "{\"type\": ", ""},
        {"unterminated value", "{\"type\":\"T_MSG_", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CProtocol::ScanInnerType(c.text), c.expected) << c.name;
    }
}

// The result runs from the value of the second key up to the braces that close the two enclosing
// objects, so {"os":"linux"}}} gives {"os":"linux"}. Space before those braces stays in the
// result.
TEST(ExtractNestedData, ReturnsTheValueOfTheSecondDataKey) {
    const Case cases[] = {
        {"subprocess payload",
         R"({"type":"sub","data":{"type":"T_MSG_OS_VERSION","data":{"os":"linux"}}})",
         R"({"os":"linux"})"},
        {"mixed case keys", R"({"DATA":{"x":1,"DaTa":{"b":2}}})", R"({"b":2})"},
        {"whitespace kept before the brace", "{\"data\" :\t{\"data\" :  {\"v\":1} }}",
         "{\"v\":1} "},
        {"string value", R"({"data":{"data":"plain"}})", R"("plain")"},
        {"no second key", R"({"type":"T_MSG_SUBPROCESS","data":{"a":1}})", ""},
        {"no colon", R"({"data":{"data" x}})", ""},
        {"text ends at the value", R"({"data":{"data":)", ""},
        {"key in the last six characters", R"({"data":{"data")", ""},
        {"no closing brace", R"({"data":{"data":{"v":1)", ""},
        {"balancing brace before the value", R"({}"data""data":v)", ""},
        {"no opening brace", R"("data""data":v}})", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CProtocol::ExtractNestedData(c.text), c.expected) << c.name;
    }
}

// Every prefix of a payload is a truncated text that must be handled in bounds.
TEST(ExtractNestedData, EveryTruncationStaysInsideTheText) {
    const std::string payload =
        R"({"type":"sub","data":{"type":"T_MSG_OS_VERSION","data":{"os":"linux"}}})";
    for (std::size_t length = 0; length <= payload.size(); ++length) {
        const std::string cut(payload.data(), length);
        const std::string nested = CProtocol::ExtractNestedData(cut);
        // An empty result passes, as find locates it at 0; anything else has to be a piece of the
        // cut text.
        EXPECT_NE(cut.find(nested), std::string::npos);
        const std::string type = CProtocol::ScanInnerType(cut);
        // A cut inside the value must give an empty type, not a shortened one such as T_MSG_OS.
        EXPECT_TRUE(type.empty() || type == "T_MSG_OS_VERSION") << cut;
    }
}

} // namespace
