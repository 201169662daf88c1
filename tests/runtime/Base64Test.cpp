#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "olm/AlgorithmUtil.h"

namespace {

using olm::CAlgorithmUtil;

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(CAlgorithmUtil::toBase64(plain), encoded);
        EXPECT_EQ(CAlgorithmUtil::toBase64(std::vector<unsigned char>(plain.begin(), plain.end())),
                  encoded);
        EXPECT_EQ(CAlgorithmUtil::fromBase64(encoded), plain);
    }
}

TEST(Base64, RoundTripsEveryByteValueWithoutLineBreaks) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    all += all; // long enough that a line-wrapping encoder would wrap
    const std::string text = CAlgorithmUtil::toBase64(all);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(CAlgorithmUtil::fromBase64(text), all);
}

// The forms that write into a caller's buffer give the same text and bytes and
// stay inside the room they ask for (a guard byte after it stays untouched).
void ExpectBufferFormsAgree(const std::string& bytes, const std::string& text) {
    constexpr char kGuard = '\x5A';
    std::string encoded(CAlgorithmUtil::Base64Length(bytes.size()) + 1, kGuard);
    const std::size_t chars = CAlgorithmUtil::toBase64(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &encoded[0]);
    EXPECT_EQ(encoded.back(), kGuard) << bytes.size();
    EXPECT_EQ(encoded.substr(0, chars), text) << bytes.size();

    std::string decoded(3 * (text.size() / 4) + 1, kGuard);
    std::size_t written = 0;
    ASSERT_TRUE(CAlgorithmUtil::fromBase64(text.data(), text.size(),
                                           reinterpret_cast<unsigned char*>(&decoded[0]), written));
    EXPECT_EQ(decoded.back(), kGuard) << bytes.size();
    EXPECT_EQ(decoded.substr(0, written), bytes) << bytes.size();
}

// The encoder takes six bytes a step, then triples, then the padded rest: every
// length through a few steps must give what OpenSSL's block encoder gives.
TEST(Base64, MatchesOpenSslForEveryLengthAndTail) {
    std::string bytes;
    for (std::size_t length = 0; length <= 50; ++length) {
        std::string expected(4 * ((length + 2) / 3) + 1, '\0');
        expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(&expected[0]),
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(length))));
        EXPECT_EQ(CAlgorithmUtil::toBase64(bytes), expected) << length;
        EXPECT_EQ(CAlgorithmUtil::fromBase64(expected), bytes) << length;
        ExpectBufferFormsAgree(bytes, expected);
        bytes += static_cast<char>(0xF7 - 37 * length); // every bit pattern turns up
    }
}

// Long texts are encoded a block at a time: lengths about the block size and a
// few blocks long must still match OpenSSL.
TEST(Base64, MatchesOpenSslAcrossEncodingBlocks) {
    for (std::size_t length : {12287u, 12288u, 12289u, 3 * 12288u + 2}) {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(i * 131 + (i >> 8));
        }
        std::string expected(4 * ((length + 2) / 3) + 1, '\0');
        expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(&expected[0]),
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(length))));
        EXPECT_EQ(CAlgorithmUtil::toBase64(bytes), expected) << length;
    }
}

TEST(Base64, RejectsInvalidText) {
    const char* invalid[] = {
        "Zg=",                                      // length not a multiple of 4
        "Zg",                                       // padding missing
        "Zm9v!A==",                                 // character outside the alphabet
        "Zm9v\nZm9v",                               // line break
        "Zm 9",                                     // space
        "Zm-_",                                     // URL-safe alphabet
        "====",                                     // padding only
        "Z===",                                     // too much padding
        "Zg=a",                                     // padding before data
        "Zm9vYg==Zm9v",                             // padding inside the text
        "Zh==",                                     // non-zero bits after the last byte
        "Zm9=",                                     // same, one padding character
        "Zm9vZm9vZm9vZm9vZm9vZm9vZm9vZm9v\x80m9v",  // a byte above the ASCII range
        "Zm9vZm9vZm9vZm9vZm9vZm9vZm9vZm9vZm9v=m9v", // padding inside a long text
    };
    for (const char* text : invalid) {
        EXPECT_EQ(CAlgorithmUtil::fromBase64(text), "") << text;
    }
}

} // namespace
