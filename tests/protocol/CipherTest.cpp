#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/Protocol.h"
#include "support/DefaultKey.h"

namespace {

using codec_test::Bytes;
using codec_test::ToBytes;
using codec_test::ToString;

const std::string kKey = tarvo_test::kDefaultKey;

TEST(EnvelopeCipher, MatchesRuntimeAesWithPkcs7Padding) {
    const struct {
        std::size_t plaintext;
        // PKCS#7 adds 1 to 16 bytes, never none: 15 bytes fill up to 16, a full block of 16 grows
        // to 32, and 1000 takes 8 more to reach 1008.
        std::size_t ciphertext;
    } sizes[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}};
    for (const auto& size : sizes) {
        const std::string plaintext(size.plaintext, 'p');
        Bytes encrypted;
        ASSERT_TRUE(CProtocol::aesEncrypt(plaintext, ToBytes(kKey), encrypted));
        EXPECT_EQ(encrypted.size(), size.ciphertext);

        std::string reference;
        ASSERT_TRUE(codec_test::RuntimeAes(false, ToString(encrypted), kKey, reference));
        EXPECT_EQ(reference, plaintext);

        Bytes decrypted;
        ASSERT_TRUE(CProtocol::aesDecrypt(ToString(encrypted), ToBytes(kKey), decrypted));
        EXPECT_EQ(ToString(decrypted), plaintext);
    }
}

TEST(EnvelopeCipher, UsesTheFirst32KeyBytes) {
    Bytes withNul, plain;
    // Encrypting with 33 key bytes and decrypting with the first 32 gives the text back only if
    // the trailing NUL is ignored.
    ASSERT_TRUE(CProtocol::aesEncrypt("abc", ToBytes(kKey + '\0'), withNul));
    ASSERT_TRUE(CProtocol::aesDecrypt(ToString(withNul), ToBytes(kKey), plain));
    EXPECT_EQ(ToString(plain), "abc");
}

// The envelope cipher is the runtime's (whose tests hold the cases it refuses);
// here only what it adds: a refusal leaves the output alone.
TEST(EnvelopeCipher, ARefusalLeavesTheOutputAlone) {
    for (const bool encrypt : {true, false}) {
        // Empty input is refused in both directions; the marker byte would show an output that was
        // cleared or overwritten before the refusal.
        Bytes out = {0xAB};
        const bool ok = encrypt ? CProtocol::aesEncrypt("", ToBytes(kKey), out)
                                : CProtocol::aesDecrypt("", ToBytes(kKey), out);
        EXPECT_FALSE(ok) << encrypt;
        EXPECT_EQ(out, Bytes{0xAB}) << encrypt;
    }
}

class PayloadCipher : public codec_test::CodecTest {};

// The fixture resets the protocol key and this test installs none, so encryption has no key to
// use.
TEST_F(PayloadCipher, FailsBeforeAnyLoginWithItsLogLine) {
    codec_test::LogCapture log;
    std::string out = "untouched";
    EXPECT_FALSE(CProtocol::EncryptData("payload", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.Has(2, "EncryptData Fail"));
}

TEST_F(PayloadCipher, RoundTripsUnderTheProtocolKey) {
    const std::string key = InstallClientKey();
    // The length is given because construction from a plain literal would stop at the NUL: 9 bytes
    // of JSON, the NUL and 4 bytes of tail make 14.
    const std::string payload = std::string("{\"k\":\"v\"}\0tail", 14);
    std::string encoded, decoded, reference;
    ASSERT_TRUE(CProtocol::EncryptData(payload, encoded));
    ASSERT_TRUE(
        codec_test::RuntimeAes(false, olm::CAlgorithmUtil::fromBase64(encoded), key, reference));
    EXPECT_EQ(reference, payload);
    ASSERT_TRUE(CProtocol::DecryptData(encoded, decoded));
    EXPECT_EQ(decoded, payload);
}

TEST_F(PayloadCipher, DecryptRefusesEmptyOrUndecodableTextSilently) {
    // With a key in place, the refusals below come from the text itself: one is empty, the other
    // uses characters outside the Base64 alphabet.
    InstallClientKey();
    codec_test::LogCapture log;
    std::string out = "untouched";
    EXPECT_FALSE(CProtocol::DecryptData("", out));
    EXPECT_FALSE(CProtocol::DecryptData("@@@@", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(log.Count(), 0u);
}

// A block that decrypts to sixteen zero bytes carries no valid padding: the sign
// of a wrong key or damaged data, never a success.
TEST_F(PayloadCipher, DecryptOfUnpaddableDataFailsWithItsLogLine) {
    const std::string key = InstallClientKey();
    std::string twoBlocks;
    // Sixteen plaintext bytes encrypt to two blocks, data and then padding. Keeping only the first
    // leaves a last byte of 0, while valid padding ends in a value from 1 to 16.
    ASSERT_TRUE(codec_test::RuntimeAes(true, std::string(16, '\0'), key, twoBlocks));
    codec_test::LogCapture log;
    std::string out = "untouched";
    EXPECT_FALSE(
        CProtocol::DecryptData(olm::CAlgorithmUtil::toBase64(twoBlocks.substr(0, 16)), out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.Has(2, "DecryptData Fail"));
}

} // namespace
