#include <string>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/Protocol.h"

namespace {

class Deserialize : public codec_test::CodecTest {
  protected:
    void SetUp() override {
        CodecTest::SetUp();
        InstallClientKey();
        ASSERT_TRUE(CProtocol::EncryptData(R"({"cmd":"scan"})", m_sealed));
        // A block of padding alone decrypts to no bytes at all: the first block of
        // sixteen 0x10 bytes encrypted (the second is the same block again).
        std::string padded;
        ASSERT_TRUE(codec_test::RuntimeAes(true, std::string(16, '\x10'),
                                           CProtocolKey::GetInstance()->GetProtocolKey(), padded));
        m_sealedNothing = olm::CAlgorithmUtil::toBase64(padded.substr(0, 16));
        // A block that decrypts to sixteen zero bytes never unpads, whatever the
        // key (a fixed block of ciphertext would, for about one key in 256).
        std::string zeros;
        ASSERT_TRUE(codec_test::RuntimeAes(true, std::string(16, '\0'),
                                           CProtocolKey::GetInstance()->GetProtocolKey(), zeros));
        m_sealedBadPadding = olm::CAlgorithmUtil::toBase64(zeros.substr(0, 16));
    }
    std::string m_sealed;        // {"cmd":"scan"} under the protocol key
    std::string m_sealedNothing; // no bytes under the protocol key
    std::string m_sealedBadPadding;
};

TEST_F(Deserialize, DecodesEnvelopesByTheirDataAndSafeMode) {
    const std::string s = m_sealed;
    const struct {
        const char* name;
        std::string envelope;
        bool ok;
        std::string type;
        std::string data;
    } cases[] = {
        {"encrypted string, safe_mode absent", R"({"type":"T_MSG_A","data":")" + s + R"("})", true,
         "T_MSG_A", R"({"cmd":"scan"})"},
        {"encrypted string, safe_mode 1", R"({"type":"T_MSG_A","safe_mode":1,"data":")" + s + "\"}",
         true, "T_MSG_A", R"({"cmd":"scan"})"},
        {"safe_mode not an integer counts as 1",
         R"({"type":"T_MSG_A","safe_mode":"0","data":")" + s + "\"}", true, "T_MSG_A",
         R"({"cmd":"scan"})"},
        {"plain string, safe_mode 0", R"({"type":"T_MSG_A","safe_mode":0,"data":"as is"})", true,
         "T_MSG_A", "as is"},
        {"plain string, safe_mode 2", R"({"type":"T_MSG_A","safe_mode":2,"data":"as is"})", true,
         "T_MSG_A", "as is"},
        {"plain object written compact",
         R"({"type":"T_MSG_A","safe_mode":0,"data":{ "a" : [1, 2] }})", true, "T_MSG_A",
         R"({"a":[1,2]})"},
        {"object under safe_mode 1 is no ciphertext", R"({"type":"T_MSG_A","data":{"a":1}})", false,
         "T_MSG_A", ""},
        {"string that does not decrypt",
         R"({"type":"T_MSG_A","data":")" + m_sealedBadPadding + "\"}", false, "T_MSG_A", ""},
        {"string that decrypts to nothing",
         R"({"type":"T_MSG_A","data":")" + m_sealedNothing + "\"}", false, "T_MSG_A", ""},
        {"safe_mode above the signed 64-bit range is not 1",
         R"({"type":"T_MSG_A","safe_mode":18446744073709551615,"data":"as is"})", true, "T_MSG_A",
         "as is"},
        {"object message with object data stays whole and sealed",
         R"({"type":"T_MSG_B","safe_mode":1,"obj_id":"c1","data":{"a":1}, "x":true})", true,
         "T_MSG_B_WITH_OBJ_ID",
         R"({"type":"T_MSG_B","safe_mode":1,"obj_id":"c1","data":{"a":1},"x":true})"},
        {"object message gets its string data decrypted in place",
         R"({"type":"T_MSG_B","obj_id":"c1","data":")" + s + "\"}", true, "T_MSG_B_WITH_OBJ_ID",
         R"({"type":"T_MSG_B","obj_id":"c1","data":"{\"cmd\":\"scan\"}"})"},
        {"object message with plain string data",
         R"({"obj_id":"c1","type":"T_MSG_B","safe_mode":0,"data":"p"})", true,
         "T_MSG_B_WITH_OBJ_ID", R"({"obj_id":"c1","type":"T_MSG_B","safe_mode":0,"data":"p"})"},
        {"numeric obj_id is no object message",
         R"({"type":"T_MSG_B","safe_mode":0,"obj_id":7,"data":"p"})", true, "T_MSG_B", "p"},
        {"type absent leaves the type alone", R"({"safe_mode":0,"data":"p"})", true, "preset", "p"},
        {"type not a string leaves the type alone", R"({"type":3,"safe_mode":0,"data":"p"})", true,
         "preset", "p"},
        {"data a number", R"({"type":"T_MSG_A","safe_mode":0,"data":5})", false, "T_MSG_A", ""},
        {"data a boolean", R"({"type":"T_MSG_A","safe_mode":0,"data":true})", false, "T_MSG_A", ""},
        {"data an array", R"({"type":"T_MSG_A","safe_mode":0,"data":["p"]})", false, "T_MSG_A", ""},
        {"data null", R"({"type":"T_MSG_A","data":null})", false, "T_MSG_A", ""},
        {"data missing", R"({"type":"T_MSG_A"})", false, "T_MSG_A", ""},
        {"root an array", R"([{"data":"p"}])", false, "preset", ""},
        {"root null", "null", false, "preset", ""},
        {"not JSON", "data=p", false, "preset", ""},
        {"trailing garbage", R"({"safe_mode":0,"data":"p"}x)", false, "preset", ""},
        {"empty", "", false, "preset", ""},
    };
    for (const auto& c : cases) {
        std::string type = "preset";
        std::string data;
        EXPECT_EQ(CProtocol::Deserialize(c.envelope, type, data), c.ok) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        if (c.ok) {
            EXPECT_EQ(data, c.data) << c.name;
        }
    }
}

TEST_F(Deserialize, RefusesDeepNestingWithoutExhaustingTheStack) {
    for (const char open : {'[', '{'}) {
        std::string envelope = R"({"safe_mode":0,"data":)";
        // The brackets are never closed, so the text is invalid anyway; what matters is that the
        // call returns false instead of recursing 200000 levels deep.
        envelope.append(200000, open);
        std::string type, data;
        EXPECT_FALSE(CProtocol::Deserialize(envelope, type, data));
    }
    // The counterpart that must still pass: 100 arrays inside two objects make 102 levels, so a
    // depth limit may not be set below that. The text has no spaces, which lets the compact output
    // equal the input exactly.
    std::string nested = R"({"safe_mode":0,"obj_id":"o","data":{"a":)";
    nested.append(100, '[');
    nested.append(100, ']');
    nested += "}}";
    std::string type, data;
    EXPECT_TRUE(CProtocol::Deserialize(nested, type, data));
    EXPECT_EQ(data, nested); // an object message comes back whole
}

// An empty type or empty data is refused and the output keeps its old value.
TEST(IpcMessage, EscapesTypeAndDataAsJsonStrings) {
    std::string out = "untouched";
    EXPECT_FALSE(CProtocol::SerializeIpcMsg("", "d", out));
    EXPECT_FALSE(CProtocol::SerializeIpcMsg("T_MSG_A", "", out));
    EXPECT_EQ(out, "untouched");
    // The data holds a backslash followed by the letter n, not a line break. Escaping doubles that
    // backslash and puts one before each quote, so the receiver gets the data as a JSON string
    // that parses back to the same text, not as a nested object.
    ASSERT_TRUE(CProtocol::SerializeIpcMsg("T_MSG_A", "{\"k\":\"v\\n\"}", out));
    EXPECT_EQ(out, R"({"type":"T_MSG_A","data":"{\"k\":\"v\\n\"}"})");
}

} // namespace
