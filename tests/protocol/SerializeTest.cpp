#include <snappy.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/Config.h"
#include "olm/AlgorithmUtil.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/Protocol.h"
#include "protocol/SimpleJson.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Used as it stands, dashes included, which makes 32 characters; the refusal test shows that 31
// are not accepted.
const std::string kDefaultKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7";

// Fixed values for all fields but the mode, so a test can name the expected members literally and
// change just the field it is about.
stEnvelopeContext Context(bool newMode) {
    stEnvelopeContext context;
    context.strAppVersion = "3.2.1";
    context.strIdentityIp = "10.1.2.3";
    context.strMachineUuid = "uuid-42";
    context.strDefaultKey = kDefaultKey;
    context.bNewMode = newMode;
    return context;
}

// Holds the receiving side of the codec: the helpers reverse what SerializeWith did, so a wrong
// key, a missing layer or a wrong order shows up as a failed step or as different text.
class Serialize : public codec_test::CodecTest {
  protected:
    // The envelope text inside a frame body, checked against the body encoding of
    // the mode.
    static std::string OpenBody(const std::string& body, bool newMode) {
        const std::string raw = olm::CAlgorithmUtil::fromBase64(body);
        EXPECT_FALSE(raw.empty());
        if (newMode) {
            return raw;
        }
        // AES output comes in whole 16-byte blocks; another length would mean that the body was
        // not encrypted.
        EXPECT_EQ(raw.size() % 16, 0u);
        std::string envelope;
        EXPECT_TRUE(codec_test::RuntimeAes(false, raw, kDefaultKey, envelope));
        return envelope;
    }

    // What "data" holds, decrypted under the protocol key (and uncompressed).
    static std::string OpenData(const std::string& data, bool newMode) {
        std::string plain;
        // Both modes encrypt the data under the protocol key that is current now, so the message
        // must be opened before another key is installed.
        EXPECT_TRUE(codec_test::RuntimeAes(false, olm::CAlgorithmUtil::fromBase64(data),
                                           CProtocolKey::GetInstance()->GetProtocolKey(), plain));
        if (!newMode) {
            return plain;
        }
        std::string uncompressed;
        // Compression happened before encryption, so it is undone after decryption.
        EXPECT_TRUE(snappy::Uncompress(plain.data(), plain.size(), &uncompressed));
        return uncompressed;
    }

    // Serializes, opens the body and returns its members with "data" opened.
    Members RoundTrip(const stEnvelopeContext& context, std::string& type, const std::string& data,
                      const std::string& traceId = "", const std::string& objId = "") {
        // The type goes in by reference and may come back changed, as it does for subprocess
        // messages.
        std::string body;
        EXPECT_TRUE(CProtocol::SerializeWith(context, type, data, traceId, body, objId));
        Members members = codec_test::MembersInOrder(OpenBody(body, context.bNewMode));
        for (auto& member : members) {
            // Only the data member has a layer of its own. A login cannot go through here, since
            // its data is not encrypted, so the login tests call OpenBody themselves.
            if (member.first == "data") {
                member.second = OpenData(member.second, context.bNewMode);
            }
        }
        return members;
    }
    Members RoundTrip(bool newMode, std::string& type, const std::string& data,
                      const std::string& traceId = "", const std::string& objId = "") {
        return RoundTrip(Context(newMode), type, data, traceId, objId);
    }
};

TEST_F(Serialize, BuildsTheEnvelopeInBothModesMemberByMember) {
    for (const bool newMode : {false, true}) {
        InstallClientKey();
        // Set again in each pass, so both modes meet the same two numbers: 2147483647 first, then
        // the wrap to -2147483648.
        CProtocolKey::GetInstance()->SetProtocolSeqForTest(2147483646u);
        // Raw literals do not interpret \x escapes, so the two UTF-8 bytes sit in an ordinary
        // literal between two raw ones.
        const std::string payload = R"({"cpu":"42%","name":"caf)"
                                    "\xc3\xa9"
                                    R"("})";
        std::string type = "T_MSG_HEARTBEAT";
        // A vector of pairs, not a map, so the comparison also fixes the order of the members and
        // would notice a duplicate.
        const Members expected = {
            {"app", "Morrowkit"},      {"app_version", "3.2.1"},    {"ip", "10.1.2.3"},
            {"seq", "2147483647"},     {"uuid", "uuid-42"},         {"version", "1.0"},
            {"traceId", "trace-7"},    {"safe_mode", "1"},          {"data", payload},
            {"obj_id", "container-9"}, {"type", "T_MSG_HEARTBEAT"},
        };
        EXPECT_EQ(RoundTrip(newMode, type, payload, "trace-7", "container-9"), expected)
            << "new mode " << newMode;

        // The next number wraps to the signed minimum; no object id, no member.
        const Members next = RoundTrip(newMode, type, "x");
        // Eleven members less obj_id. The trace id is empty here too, but its member stays, which
        // keeps seq at index 3 and data at index 8.
        ASSERT_EQ(next.size(), 10u);
        EXPECT_EQ(next[3], (std::pair<std::string, std::string>("seq", "-2147483648")));
        EXPECT_EQ(next[8], (std::pair<std::string, std::string>("data", "x")));
        EXPECT_EQ(next[9].first, "type");
    }
}

TEST_F(Serialize, LoginCarriesThePayloadAsObjectWithTheSealedClientKeyLast) {
    tarvo_test::TempDir dir;
    tarvo_test::TestRsaKey server(2048);
    ASSERT_TRUE(server.WritePublicKeyPem(dir.file("server.pem")));
    ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(dir.file("server.pem")));

    for (const bool newMode : {false, true}) {
        std::string type = "T_MSG_LOGIN";
        std::string body;
        // No client key is installed beforehand: serializing a login creates it, a fresh one in
        // each pass.
        ASSERT_TRUE(CProtocol::SerializeWith(Context(newMode), type,
                                             R"({"host":"web-1","os":{"name":"linux"}})", "", body,
                                             "ignored-obj"));
        const Members members = codec_test::MembersInOrder(OpenBody(body, newMode));
        ASSERT_EQ(members.size(), 10u); // never an "obj_id"
        EXPECT_EQ(members[7], (std::pair<std::string, std::string>("safe_mode", "0")));
        ASSERT_EQ(members[8].first, "data");
        EXPECT_EQ(members[9], (std::pair<std::string, std::string>("type", "T_MSG_LOGIN")));

        const Members login = codec_test::MembersInOrder(members[8].second);
        // Old mode gives host, os and ck; new mode appends key_mode as the fourth member. The
        // payload's own members keep their place in front.
        ASSERT_EQ(login.size(), newMode ? 4u : 3u) << members[8].second;
        EXPECT_EQ(login[0], (std::pair<std::string, std::string>("host", "web-1")));
        EXPECT_EQ(login[1], (std::pair<std::string, std::string>("os", R"({"name":"linux"})")));
        EXPECT_EQ(login[2].first, "ck");
        codec_test::Bytes opened;
        ASSERT_TRUE(server.OpenSealed(
            codec_test::ToBytes(olm::CAlgorithmUtil::fromBase64(login[2].second)), opened));
        // What the server opens must be the key now installed, or the two sides would derive
        // different session keys from the answer.
        EXPECT_EQ(codec_test::ToString(opened), CProtocolKey::GetInstance()->GetProtocolKey());
        if (newMode) {
            EXPECT_EQ(login[3], (std::pair<std::string, std::string>("key_mode", "1")));
        }
    }
}

TEST_F(Serialize, LoginPayloadMustBeAnObject) {
    std::string type = "T_MSG_LOGIN";
    std::string body;
    // No server key to seal the client key for: no login at all, never "ck":"".
    EXPECT_FALSE(CProtocol::SerializeWith(Context(false), type, "{ }", "", body, ""));

    // An array, an object cut short, an object with a trailing character, and text that is no JSON
    // at all.
    for (const std::string bad : {"[1]", "{\"a\":1", "{\"a\":1}x", "plain"}) {
        codec_test::LogCapture log;
        std::string out = "untouched";
        EXPECT_FALSE(CProtocol::SerializeWith(Context(false), type, bad, "", out, "")) << bad;
        EXPECT_EQ(out, "untouched");
        // No server key is loaded here either, so a false result alone would not point to the
        // payload; the logged text does.
        EXPECT_TRUE(log.Has(2, "tojson fail : T_MSG_LOGIN"));
    }
}

TEST_F(Serialize, SubprocessTravelsUnderItsInnerTypeAndPayload) {
    InstallClientKey();
    // In the first case the outer data is itself a message, so its type and its data
    // {"os":"linux"} are what travels. In the other three no inner message is found, and the
    // payload goes out whole under the original type.
    const struct {
        const char* name;
        std::string payload;
        std::string type;
        std::string sent;
    } cases[] = {
        {"nested message",
         R"({"type":"proc","data":{"type":"T_MSG_OS_VERSION","data":{"os":"linux"}}})",
         "T_MSG_OS_VERSION", R"({"os":"linux"})"},
        {"no second data key", R"({"type":"T_MSG_SUBPROCESS","data":{"a":1}})", "T_MSG_SUBPROCESS",
         R"({"type":"T_MSG_SUBPROCESS","data":{"a":1}})"},
        {"no candidate", R"({"kind":"x"})", "T_MSG_SUBPROCESS", R"({"kind":"x"})"},
        {"four unprefixed values", R"({"type":"a","type":"b","type":"c","type":"d"})",
         "T_MSG_SUBPROCESS", R"({"type":"a","type":"b","type":"c","type":"d"})"},
    };
    for (const auto& c : cases) {
        std::string type = "T_MSG_SUBPROCESS";
        const Members members = RoundTrip(false, type, c.payload);
        // The caller's variable is rewritten too, so code that uses the type after serializing
        // sees the inner one.
        EXPECT_EQ(type, c.type) << c.name;
        ASSERT_EQ(members.size(), 10u) << c.name;
        EXPECT_EQ(members[8].second, c.sent) << c.name;
        EXPECT_EQ(members[9].second, c.type) << c.name;
    }
}

TEST_F(Serialize, RefusalsLeaveTheBodyAloneAndConsumeSequenceOnlyPastTheChecks) {
    std::string out = "untouched";
    // A named variable, because the type parameter is a non-const reference and cannot take a
    // literal.
    std::string empty;
    std::string type = "T_MSG_A";
    // These three stop at an empty type or empty data, before a sequence number is taken.
    EXPECT_FALSE(CProtocol::SerializeWith(Context(false), empty, "data", "", out, ""));
    EXPECT_FALSE(CProtocol::SerializeWith(Context(false), type, "", "", out, ""));
    EXPECT_FALSE(CProtocol::Serialize(type, "", "", out));

    codec_test::LogCapture log;
    EXPECT_FALSE(CProtocol::SerializeWith(Context(false), type, "data", "", out, ""));
    EXPECT_TRUE(log.Has(2, "EncryptData Fail")); // no protocol key before the login

    // With a protocol key in place the data can be encrypted, which leaves the shortened default
    // key as the reason for the next refusal.
    InstallClientKey();
    stEnvelopeContext shortKey = Context(false);
    shortKey.strDefaultKey.pop_back();
    EXPECT_FALSE(CProtocol::SerializeWith(shortKey, type, "data", "", out, ""));

    EXPECT_EQ(out, "untouched");
    // The missing protocol key used up 1 and the short default key 2, so the next number is 3. A
    // failed message thus leaves a gap in the sequence.
    EXPECT_EQ(CProtocolKey::GetInstance()->GetProtocolSeq(), 3); // two calls got past the checks
}

// Values from other modules, local clients and server answers cannot change the
// envelope's structure: every one reads back as the string it was.
TEST_F(Serialize, OutsideValuesStayStrings) {
    InstallClientKey();
    // Quotes, backslashes and control bytes need escaping; the object and array texts must not be
    // embedded as JSON; the sixth value would close its string and add a second type member if
    // written unescaped.
    const std::string hostile[] = {
        "a\"b",         "back\\slash", "line\nfeed",
        "{\"x\":1}",    "[1,2]",       "\",\"type\":\"T_MSG_LOGIN",
        "\x01\x1f\x7f",
    };
    for (const std::string& value : hostile) {
        stEnvelopeContext context = Context(true);
        context.strAppVersion = value;
        context.strIdentityIp = value;
        context.strMachineUuid = value;
        // The prefix keeps each type an ordinary one, so no value can switch to the login or
        // subprocess path.
        std::string type = "T_MSG_X" + value;
        const Members expected = {
            {"app", "Morrowkit"},
            {"app_version", value},
            {"ip", value},
            {"seq", "0"},
            {"uuid", value},
            {"version", "1.0"},
            {"traceId", value},
            {"safe_mode", "1"},
            {"data", "payload"},
            {"obj_id", value},
            {"type", "T_MSG_X" + value},
        };
        CProtocolKey::GetInstance()->SetProtocolSeqForTest(4294967295u); // next is 0
        EXPECT_EQ(RoundTrip(context, type, "payload", value, value), expected) << value;
    }
}

// The envelope is written into room sized for its texts' longest escaped form:
// texts whose every byte escapes (to six characters, or to two) come back whole.
TEST_F(Serialize, TextsEscapedByteForByteComeBackWhole) {
    InstallClientKey();
    const std::string traceId(400, '\x01');
    const std::string objId(400, '"');
    const std::string sentType = "T_" + std::string(400, '\x1f');
    for (const bool newMode : {false, true}) {
        std::string type = sentType;
        const Members members = RoundTrip(newMode, type, "x", traceId, objId);
        ASSERT_EQ(members.size(), 11u) << "new mode " << newMode;
        EXPECT_EQ(members[6], (std::pair<std::string, std::string>("traceId", traceId)));
        EXPECT_EQ(members[9], (std::pair<std::string, std::string>("obj_id", objId)));
        EXPECT_EQ(members[10], (std::pair<std::string, std::string>("type", sentType)));
    }
}

TEST_F(Serialize, IllFormedUtf8LeavesAsReplacementCharacters) {
    // One replacement stands for each bad byte here. ED A0 80 encodes a surrogate, which UTF-8
    // forbids: A0 cannot follow ED, so all three bytes are replaced separately, and FF adds a
    // fourth after the space.
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    for (const bool newMode : {false, true}) {
        InstallClientKey();
        std::string type = "T_MSG_X\xC0";
        const Members members =
            RoundTrip(newMode, type, "{\"k\":\"\xED\xA0\x80 \xFF\"}", "", "pod\x80");
        // Looks members up by name and returns a marker when there is none, so an absent member
        // fails the comparison with a readable message.
        const auto member = [&members](const std::string& name) {
            for (const auto& m : members) {
                if (m.first == name) {
                    return m.second;
                }
            }
            return std::string("missing");
        };
        EXPECT_EQ(member("data"), "{\"k\":\"" + r + r + r + " " + r + "\"}") << newMode;
        EXPECT_EQ(member("obj_id"), "pod" + r) << newMode;
        EXPECT_EQ(member("type"), "T_MSG_X" + r) << newMode;
    }
}

// The envelope is written from parts rendered once per context; its bytes are
// those of writing every member in turn, for every member set, also when the
// context changes from one message to the next (each case differs from the one
// before in one text).
TEST_F(Serialize, EnvelopeBytesAreThoseOfWritingEachMember) {
    tarvo_test::TempDir dir;
    tarvo_test::TestRsaKey server(2048);
    ASSERT_TRUE(server.WritePublicKeyPem(dir.file("server.pem")));
    ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(dir.file("server.pem")));
    InstallClientKey();
    const struct {
        const char* name;
        std::string appVersion, ip, uuid, traceId, objId, type;
        bool newMode;
    } cases[] = {
        {"plain", "3.2.1", "10.1.2.3", "uuid-42", "trace-7", "", "T_MSG_A", false},
        {"object id, other ip", "3.2.1", "10.9.9.9", "uuid-42", "trace-7", "pod-1", "T_MSG_A",
         true},
        {"other uuid", "3.2.1", "10.9.9.9", "uuid-43", "", "", "T_MSG_B", false},
        {"other version", "3.2.2", "10.9.9.9", "uuid-43", "t", "pod-2", "T_MSG_B", false},
        {"texts to escape", "v\"1\\", "ip\n\t", "caf\xc3\xa9\x01", "tr\"ace", "o\\bj", "T_\x1f",
         true},
        {"ill-formed uuid", "3.2.1", "10.1.2.3", "uuid\xc0", "trace", "", "T_MSG_A", false},
        {"ill-formed trace id", "3.2.1", "10.1.2.3", "uuid-42", "tr\xff", "pod\x80", "T_MSG_A",
         true},
        {"login", "3.2.1", "10.1.2.3", "uuid-42", "trace-8", "ignored", "T_MSG_LOGIN", false},
        {"plain again", "3.2.1", "10.1.2.3", "uuid-42", "trace-7", "", "T_MSG_A", true},
    };
    for (const auto& c : cases) {
        stEnvelopeContext context = Context(c.newMode);
        context.strAppVersion = c.appVersion;
        context.strIdentityIp = c.ip;
        context.strMachineUuid = c.uuid;
        CProtocolKey::GetInstance()->SetProtocolSeqForTest(2147483647u); // next reads negative
        std::string type = c.type;
        std::string body;
        ASSERT_TRUE(CProtocol::SerializeWith(context, type, R"({"a":1})", c.traceId, body, c.objId))
            << c.name;
        const std::string envelope = OpenBody(body, c.newMode);
        const bool login = c.type == "T_MSG_LOGIN";
        std::string data; // the sealed payload or login object as sent
        for (const auto& member : codec_test::MembersInOrder(envelope)) {
            if (member.first == "data") {
                data = member.second;
            }
        }
        olm::SimpleJson json(0);
        json["app"] = "Morrowkit";
        json["app_version"] = c.appVersion;
        json["ip"] = c.ip;
        json["seq"] = -2147483647 - 1;
        json["uuid"] = c.uuid;
        json["version"] = "1.0";
        json["traceId"] = c.traceId;
        json["safe_mode"] = login ? 0 : 1;
        if (login) {
            json["data"] = olm::SimpleJson::Raw(data);
        } else {
            json["data"] = data;
        }
        if (!login && !c.objId.empty()) {
            json["obj_id"] = c.objId;
        }
        json["type"] = c.type;
        std::string expected = json.GetString();
        olm::CStringUtil::MakeValidUtf8(expected);
        EXPECT_EQ(envelope, expected) << c.name;
    }
}

// The public operation takes the envelope fields from the configuration.
TEST_F(Serialize, ReadsTheFieldsFromTheConfiguration) {
    tarvo_test::TempDir dir;
    // new_mode=0 selects the old encoding, so the body can be opened only if the default key was
    // read from this file as well.
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("network_config"),
                                      "new_mode=0\ndefault_key=" + kDefaultKey + "\n"));
    CNetWorkConfig* config = CNetWorkConfig::NewInstance();
    ASSERT_TRUE(config->ParseNetWorkConfig(dir.file("network_config")));
    config->SetIdentityIp("192.0.2.7");
    config->SetMachineUuid("cfg-uuid");
    CSingleton<CConfig>::NewInstance()->SetValue("client_version", "9.9.9");
    InstallClientKey();

    std::string type = "T_MSG_A";
    std::string body;
    // The result is kept and both configuration objects are removed before it is asserted, because
    // a failing ASSERT leaves the test at once and would hand them on to later tests.
    const bool ok = CProtocol::Serialize(type, "payload", "t", body);
    CSingleton<CConfig>::RemoveInstance();
    CNetWorkConfig::RemoveInstance();
    ASSERT_TRUE(ok);

    const Members members = codec_test::MembersInOrder(OpenBody(body, false));
    ASSERT_EQ(members.size(), 10u);
    EXPECT_EQ(members[1].second, "9.9.9");
    EXPECT_EQ(members[2].second, "192.0.2.7");
    EXPECT_EQ(members[4].second, "cfg-uuid");
}

} // namespace
