#include "protocol/SessionKey.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Worked out with openssl and the shell, not with this code: client key bytes
// 00..1f, server part byte i = (37 i + 11) mod 256; `openssl dgst -md5` of the
// client key followed by their XOR gives 90ef3b3a80258feb887133ab905ee2ef, and
// each digest byte split by `$((0x.. & 0x0f))` and `$((0x.. & 0xf0))` gives:
const char kSessionKeyHex[] = "00900fe00b300a30008005200f800be00880017003300ba000900e5002e00fe0";

TEST(SessionKey, MatchesAKeyWorkedOutByAnIndependentTool) {
    std::string clientKey, serverPart;
    for (int i = 0; i < 32; ++i) {
        clientKey.push_back(static_cast<char>(i));
        serverPart.push_back(static_cast<char>((i * 37 + 11) % 256));
    }
    EXPECT_EQ(CSessionKey::Derive(clientKey, serverPart), FromHex(kSessionKeyHex));
}

TEST(SessionKey, RefusesPartsThatDoNotPair) {
    const std::string key(32, 'k');
    EXPECT_EQ(CSessionKey::Derive("", ""), "");
    EXPECT_EQ(CSessionKey::Derive(key, key.substr(1)), "");
    EXPECT_EQ(CSessionKey::Derive(key, ""), "");
}

} // namespace
