/*
 * Checks the AES-GCM helpers, whose sealed text is one string: a 12-byte nonce, the ciphertext and
 * a 16-byte tag. The tests seal and reopen texts, then change the key or the sealed bytes and
 * expect refusal with an emptied output.
 */
#include <string>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"

namespace {

using olm::CAlgorithmUtil;

const std::string kKey = "0123456789abcdef0123456789ABCDEF";

TEST(Gcm, RoundTripsWithFreshNonceAndFixedOverhead) {
    for (const std::string& plain : {std::string(), std::string("x"), std::string(1000, '\0')}) {
        std::string first, second, opened;
        ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, plain, first));
        ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, plain, second));
        // GCM does not pad, so the overhead is constant: 28 bytes for the empty text and 29 for
        // one byte.
        EXPECT_EQ(first.size(), plain.size() + 12 + 16);
        // GCM loses its protection when a nonce repeats under one key, so sealing the same text
        // twice must give different nonces.
        EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
        ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, first, opened));
        EXPECT_EQ(opened, plain);
    }
}

TEST(Gcm, KeyWithTrailingNulActsAsTheSame32Bytes) {
    std::string sealed, opened;
    ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey + std::string(1, '\0'), "payload", sealed));
    ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, sealed, opened));
    EXPECT_EQ(opened, "payload");

    EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt(kKey.substr(0, 31), "payload", sealed));
    EXPECT_TRUE(sealed.empty());
    EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey.substr(0, 31), sealed, opened));
}

TEST(Gcm, RejectsTamperedTruncatedOrWronglyKeyedInput) {
    std::string sealed;
    ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, "a secret of some length", sealed));

    auto flipped = [&](std::size_t at) {
        std::string copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    struct Case {
        const char* name;
        std::string key;
        std::string data;
    };
    // Offset 14 is past the nonce and inside the 23 ciphertext bytes; 27 bytes is one short of the
    // 12 + 16 that even an empty text needs.
    const Case cases[] = {
        {"nonce byte", kKey, flipped(0)},
        {"ciphertext byte", kKey, flipped(14)},
        {"tag byte", kKey, flipped(sealed.size() - 1)},
        {"last byte dropped", kKey, sealed.substr(0, sealed.size() - 1)},
        {"shorter than nonce and tag", kKey, sealed.substr(0, 27)},
        {"empty", kKey, ""},
        {"wrong key", std::string(32, 'k'), sealed},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(c.key, c.data, out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

} // namespace
