/*
 * Checks that JsonNestsDeeperThan reports a text only when its open brackets exceed the limit,
 * counting outside strings and within the given length.
 */
#include "common/JsonDepth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The limit itself is allowed: {"a":[{}]} reaches 3 and passes. Closers without an opener must not
// take the depth below zero, or ]]]]{[{[ would end at 0 instead of 4.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        const char* what;
        std::string text;
        bool tooDeep;
    };
    const std::vector<Case> cases = {
        {"at the limit", "{\"a\":[{}]}", false},
        {"one past the limit", "{\"a\":[{[]}]}", true},
        {"siblings do not add up", "[{},{},[],{}]", false},
        {"brackets inside a string", "{\"a\":\"[[[[[[\"}", false},
        {"escaped quote keeps the string open", "{\"a\":\"\\\"[[[[\"}", false},
        {"escaped backslash closes the string", "{\"a\":\"\\\\\",\"b\":[[[[]]]]}", true},
        {"stray closers do not buy depth", "]]]]{[{[", true},
        {"unterminated string hides the rest", "\"[[[[[[", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonNestsDeeperThan(c.text, 3), c.tooDeep) << c.what;
    }
}

TEST(JsonDepth, ReadsOnlyTheGivenLength) {
    const std::string text = "[[[[[[";
    // Reading on to the terminator would find six brackets and return true here.
    EXPECT_FALSE(JsonNestsDeeperThan(text.data(), 2, 2));
    EXPECT_TRUE(JsonNestsDeeperThan(text.data(), 3, 2));
}

} // namespace
