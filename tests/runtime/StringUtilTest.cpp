/*
 * Checks the string helpers as pure functions, mostly with tables of input and expected output
 * that run through one loop each. The tables concentrate on the edges: empty text, numeric limits,
 * bad bases and ill-formed UTF-8. The last two tests tie the UTF-8 rules to logging, where text
 * from a peer must stay on one line and stay valid.
 */
#include "olm/StringUtil.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using olm::CStringUtil;
using Parts = std::vector<std::string>;

TEST(StringUtil, SplitTable) {
    struct Case {
        std::string text;
        std::string separator;
        bool keepEmpty;
        Parts parts;
    };
    // Two spaces in "a b  c" enclose an empty part, which is dropped or kept by the flag. An empty
    // separator leaves the text whole. Empty text gives no parts, or one empty part when empties
    // are kept.
    const std::vector<Case> cases = {
        {"a b  c", " ", false, {"a", "b", "c"}},
        {"a b  c", " ", true, {"a", "b", "", "c"}},
        {",a,", ",", true, {"", "a", ""}},
        {",a,", ",", false, {"a"}},
        {"a::b::", "::", true, {"a", "b", ""}},
        {"a:b", "::", false, {"a:b"}},
        {"whole text", "", false, {"whole text"}},
        {"", ",", false, {}},
        {"", ",", true, {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CStringUtil::stringSplit(c.text, c.separator, c.keepEmpty), c.parts)
            << "[" << c.text << "] by [" << c.separator << "] keepEmpty=" << c.keepEmpty;
    }
}

TEST(StringUtil, StringToIntTable) {
    struct Case {
        std::string text;
        int base;
        long value;
        bool ok;
    };
    // Blanks around the number are allowed, but the rest must be used up entirely: "12abc" and "1
    // 2" fail. One past LONG_MAX fails instead of being clamped, and base 1 is refused. Each
    // failure gives 0, so only the flag tells it from a real zero.
    const std::vector<Case> cases = {
        {"42", 10, 42, true},
        {"  -17 \n", 10, -17, true},
        {"+5", 10, 5, true},
        {"ff", 16, 255, true},
        {"0x1A", 16, 26, true},
        {"9223372036854775807", 10, LONG_MAX, true},
        {"9223372036854775808", 10, 0, false},
        {"12abc", 10, 0, false},
        {"1 2", 10, 0, false},
        {"", 10, 0, false},
        {"   ", 10, 0, false},
        {"-", 10, 0, false},
        {"12", 1, 0, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected result, so a call that leaves the flag alone
        // fails the test.
        bool ok = !c.ok;
        EXPECT_EQ(CStringUtil::StringToInt(c.text, &ok, c.base), c.value) << "[" << c.text << "]";
        EXPECT_EQ(ok, c.ok) << "[" << c.text << "]";
    }
    EXPECT_EQ(CStringUtil::StringToInt("7"), 7) << "ok pointer is optional";
}

TEST(StringUtil, NumbersToText) {
    bool ok = false;
    // LONG_MIN has no positive counterpart in a long, so a conversion that simply negates its
    // input would overflow here.
    EXPECT_EQ(CStringUtil::IntToString(LONG_MIN, &ok), "-9223372036854775808");
    EXPECT_TRUE(ok);
    // A negative number is written as a sign and its magnitude in other bases too, not as a bit
    // pattern.
    EXPECT_EQ(CStringUtil::IntToString(-255, nullptr, 16), "-ff");
    EXPECT_EQ(CStringUtil::UIntToString(ULONG_MAX), "18446744073709551615");
    EXPECT_EQ(CStringUtil::UIntToString(5, nullptr, 2), "101");
    // An unsupported base gives empty text and a false flag.
    EXPECT_EQ(CStringUtil::IntToString(5, &ok, 99), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(CStringUtil::to_string(-3), "-3");
}

TEST(StringUtil, ReplaceRemoveTrim) {
    std::string text = "aaa-aa";
    // The first "aa" becomes "a" and the search goes on behind it, at "a-aa"; the last pair
    // becomes "a". That makes two replacements and "aa-a".
    EXPECT_EQ(CStringUtil::stringReplace(text, "aa", "a"), 2);
    EXPECT_EQ(text, "aa-a") << "non-overlapping, left to right, no re-scan of output";
    EXPECT_EQ(CStringUtil::stringReplace(text, "zz", "y"), 0);
    // An empty pattern matches nothing; treating it as a match at each position would never end or
    // would flood the text.
    EXPECT_EQ(CStringUtil::stringReplace(text, "", "y"), 0);
    EXPECT_EQ(text, "aa-a");

    EXPECT_EQ(CStringUtil::stringRemove("a-b-c", "-"), "abc");
    EXPECT_EQ(CStringUtil::stringRemove("abc", ""), "abc");

    EXPECT_EQ(CStringUtil::stringTrimmed(" \t id \r\n"), "id");
    EXPECT_EQ(CStringUtil::stringTrimmed(" \n "), "");
}

TEST(StringUtil, ComparisonsHonourTheCaseFlag) {
    // True as the last argument means that case is ignored.
    EXPECT_TRUE(CStringUtil::stringStartWith("T_MSG_LOGIN", "t_msg_", true));
    EXPECT_FALSE(CStringUtil::stringStartWith("T_MSG_LOGIN", "t_msg_", false));
    // Text shorter than the prefix is no match, and must not be read past its end.
    EXPECT_FALSE(CStringUtil::stringStartWith("T_", "T_MSG", false));
    EXPECT_TRUE(CStringUtil::stringEndWith("file.JSON", ".json", true));
    EXPECT_FALSE(CStringUtil::stringEndWith("file.JSON", ".json", false));
    EXPECT_FALSE(CStringUtil::stringEndWith("n", ".json", true));
    EXPECT_TRUE(CStringUtil::stringEqual("Abc", "aBC", true));
    EXPECT_FALSE(CStringUtil::stringEqual("Abc", "aBC", false));
    EXPECT_FALSE(CStringUtil::stringEqual("Abc", "Abcd", true));

    std::string mixed = "AbC-1";
    CStringUtil::stringToLower(mixed);
    EXPECT_EQ(mixed, "abc-1");
}

TEST(StringUtil, StrprintfFillsOutAndReturnsIt) {
    std::string out = "stale";
    // Long enough to outgrow a small fixed buffer, so the result must be sized to the text.
    std::string big(5000, 'x');
    EXPECT_EQ(CStringUtil::strprintf(out, "%s:%d", big.c_str(), 7), big + ":7");
    EXPECT_EQ(out, big + ":7");
    // An empty result also replaces what the string held before.
    EXPECT_EQ(CStringUtil::strprintf(out, "%s", ""), "");
}

TEST(StringUtil, Utf8ConversionReplacesEachIllFormedSequence) {
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        const char* what;
        std::string in, out;
    };
    // One mark replaces the longest start of a character that could still have been valid.
    // "\xE2\x82" is such a start and gives one mark; in "\xE0\x80\xAF" the second byte can never
    // follow the first, so each byte gets its own, three in all.
    const Case cases[] = {
        {"ascii", "plain {\"a\":1}", "plain {\"a\":1}"},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"limits", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD",
         "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD"},
        {"nul stays", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"overlong two bytes", "a\xC0\x80z", "a" + r + r + "z"},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"surrogate", "\xED\xA0\x80x", r + r + r + "x"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"never a lead", "\xF5\xFF\xC1", r + r + r},
        {"stray continuation", "a\x80\xBF", "a" + r + r},
        {"truncated at the end", "ok\xE2\x82", "ok" + r},
        {"truncated before ascii",
         "\xF0\x9F\x98"
         "A",
         r + "A"},
        {"bad continuation", "\xC3(\xE2\x28\xA1", r + "(" + r + "(" + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CStringUtil::s2s_utf8(c.in), c.out) << c.what;
        EXPECT_EQ(CStringUtil::utf8_s2s(c.in), c.out) << c.what;
        // Valid means exactly that the conversion has nothing to change.
        EXPECT_EQ(CStringUtil::IsValidUtf8(c.in), c.in == c.out) << c.what;
    }
}

TEST(StringUtil, EscapeForLogKeepsPeerTextOnOneLine) {
    // A raw line break would let a peer start what looks like a separate record.
    EXPECT_EQ(CStringUtil::EscapeForLog("T_MSG_X\n2026-01-01 [2] forged\r\tend"),
              "T_MSG_X\\n2026-01-01 [2] forged\\r\\tend");
    // The length is passed because the text contains a NUL. The backslash itself is doubled, so a
    // typed "\n" stays distinct from an escaped line break.
    EXPECT_EQ(CStringUtil::EscapeForLog(std::string("a\0\x1b[31m\x7f\\n", 10)),
              "a\\x00\\x1b[31m\\x7f\\\\n");
    EXPECT_EQ(CStringUtil::EscapeForLog("\xC3\xA9 plain"), "\xC3\xA9 plain");
    // A limit cuts the text before escaping and says so.
    EXPECT_EQ(CStringUtil::EscapeForLog("abc\ndef", 4), "abc\\n...");
    // Text exactly as long as the limit is not cut and gets no dots.
    EXPECT_EQ(CStringUtil::EscapeForLog("abcd", 4), "abcd");
}

// Valid UTF-8 is kept, every byte of an ill-formed sequence and the C1 controls
// are escaped: the log line is valid UTF-8 whatever a peer sent.
TEST(StringUtil, EscapeForLogEscapesInvalidUtf8) {
    // Some literals are split because a hex escape takes in each hex digit that follows: "\x85b"
    // would be read as one number.
    const struct {
        std::string in, out;
    } cases[] = {
        {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"name\xFF", "name\\xff"},
        {"\xC3(", "\\xc3("},                 // lead without its continuation
        {"\x80\xBF", "\\x80\\xbf"},          // stray continuation bytes
        {"\xC0\xAF", "\\xc0\\xaf"},          // overlong "/"
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"}, // a surrogate
        {"\xE4\xB8", "\\xe4\\xb8"},          // cut at the end
        {"a\xC2\x85"
         "b\xC2\x9B",
         "a\\xc2\\x85b\\xc2\\x9b"}, // C1 controls NEL and CSI
    };
    for (const auto& c : cases) {
        const std::string escaped = CStringUtil::EscapeForLog(c.in);
        EXPECT_EQ(escaped, c.out) << c.in;
        std::string valid = escaped;
        // Works in place and changes only ill-formed text, so an unchanged string proves the
        // escaped line valid.
        CStringUtil::MakeValidUtf8(valid);
        EXPECT_EQ(valid, escaped);
    }
    // A limit inside a character leaves the character out whole.
    EXPECT_EQ(CStringUtil::EscapeForLog("ab\xE4\xB8\xAD", 3), "ab...");
}

} // namespace
