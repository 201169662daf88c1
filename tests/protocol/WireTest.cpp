#include "protocol/Wire.h"

#include <string>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/Protocol.h"

namespace {

const std::string kDefaultKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7";

// The bytes every peer reads: the type's high byte first, then the length as a
// big-endian signed 32-bit number.
TEST(WireHeader, IsTheTypeHighByteFirstThenTheLengthBigEndian) {
    struct Case {
        uint16_t type;
        int32_t length;
        const char* bytes;
    };
    const Case cases[] = {
        {1, 0, "\x00\x01\x00\x00\x00\x00"},
        {12, 5242880, "\x00\x0c\x00\x50\x00\x00"},
        {14, 0x01020304, "\x00\x0e\x01\x02\x03\x04"},
        {0xABCD, -2, "\xab\xcd\xff\xff\xff\xfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string bytes(c.bytes, CWire::kHeaderBytes);
        EXPECT_EQ(CWire::Header(c.type, c.length), bytes);
        const stTLV header = CWire::DecodeHeader(bytes.data());
        EXPECT_EQ(header.GetType(), c.type);
        EXPECT_EQ(header.GetLength(), c.length);
    }
    EXPECT_EQ(CWire::Frame(14, "body"), std::string("\x00\x0e\x00\x00\x00\x04", 6) + "body");
}

// The outer body encoding, opened against bodies built with the runtime's own
// AES and Base64, so that sealing and opening cannot agree on a wrong form.
class FrameBody : public codec_test::CodecTest {
  protected:
    static std::string Sealed(const std::string& text, const std::string& key) {
        std::string encrypted;
        EXPECT_TRUE(codec_test::RuntimeAes(true, text, key, encrypted));
        return olm::CAlgorithmUtil::toBase64(encrypted);
    }
};

TEST_F(FrameBody, OpensWhatTheRuntimeSealedAndNamesTheStepThatFailed) {
    const std::string text = "{\"type\":\"T_MSG_A\"}";
    std::string onePaddingBlock;
    ASSERT_TRUE(
        codec_test::RuntimeAes(true, std::string(16, '\x10'), kDefaultKey, onePaddingBlock));
    struct Case {
        const char* name;
        std::string body;
        bool newMode;
        const char* why; // null: opens to `text`
    };
    const Case cases[] = {
        {"classic", Sealed(text, kDefaultKey), false, nullptr},
        {"new mode", olm::CAlgorithmUtil::toBase64(text), true, nullptr},
        {"not Base64", "!!not*base64!!", false, "body is not Base64"},
        {"empty", "", true, "body is not Base64"},
        {"another key", Sealed(text, std::string(32, 'k')), false,
         "body does not decrypt under the default key"},
        {"decrypts to nothing", olm::CAlgorithmUtil::toBase64(onePaddingBlock.substr(0, 16)), false,
         "body does not decrypt under the default key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string envelope = "untouched";
        std::string why;
        const bool opened = CProtocol::OpenBody(c.body, c.newMode, kDefaultKey, envelope, &why);
        EXPECT_EQ(opened, c.why == nullptr);
        EXPECT_EQ(envelope, c.why == nullptr ? text : "untouched");
        EXPECT_EQ(why, c.why == nullptr ? "" : c.why);
    }
}

TEST_F(FrameBody, SealsAsTheRuntimeDoesInEachMode) {
    const std::string text = "{\"type\":\"T_MSG_A\",\"data\":\"x\"}";
    std::string body;
    ASSERT_TRUE(CProtocol::SealBody(text, false, kDefaultKey, body));
    EXPECT_EQ(body, Sealed(text, kDefaultKey));
    ASSERT_TRUE(CProtocol::SealBody(text, true, kDefaultKey, body));
    EXPECT_EQ(body, olm::CAlgorithmUtil::toBase64(text));
    body = "untouched";
    EXPECT_FALSE(CProtocol::SealBody(text, false, "short key", body));
    EXPECT_EQ(body, "untouched");
}

} // namespace
