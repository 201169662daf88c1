/*
 * Drives the one shared CProtocolKey through a login: CreateProtocolKey makes and installs a
 * client key and returns it sealed for the server, and SetProtocolKey then mixes the server's
 * answer into it. The fixture plays the server with its own RSA key, so sealed values can be
 * opened and answers forged. The tests expect counters and key in their initial state, and a
 * client key has to exist before an answer is accepted.
 */
#include "protocol/ProtocolKey.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"
#include "olm/OpensslInterface.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/SessionKey.h"
#include "support/ManualClock.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace {

using codec_test::Bytes;
using codec_test::ToBytes;
using codec_test::ToString;
using tarvo_test::TestRsaKey;

class ProtocolKey : public codec_test::CodecTest {
  protected:
    // The RSA pair and its PEM file are made once for the suite, since the tests only read them.
    // The directory must exist before the public key is written into it.
    static void SetUpTestSuite() {
        s_dir = new tarvo_test::TempDir;
        s_server = new TestRsaKey(2048);
        ASSERT_TRUE(s_server->valid());
        ASSERT_TRUE(s_server->WritePublicKeyPem(s_dir->file("server.pem")));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_dir;
    }

    // Called by each test that needs sealing, not by the fixture, because the little-endian test
    // depends on running without a server key.
    void LoadServerKey() {
        ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(s_dir->file("server.pem")));
    }

    // The server's answer: `opened` sealed for the module, as Base64.
    static std::string ServerAnswer(const Bytes& opened) {
        // EXPECT rather than ASSERT: gtest's ASSERT returns without a value, which a function
        // returning a string cannot do.
        Bytes sealed;
        EXPECT_TRUE(s_server->SealForModule(opened, sealed));
        return olm::CAlgorithmUtil::toBase64(sealed);
    }

    CProtocolKey& key = *CProtocolKey::GetInstance();
    static tarvo_test::TempDir* s_dir;
    static TestRsaKey* s_server;
};
tarvo_test::TempDir* ProtocolKey::s_dir = nullptr;
TestRsaKey* ProtocolKey::s_server = nullptr;

TEST_F(ProtocolKey, CountersStartAtOneIndependentlyAndSequenceWrapsSigned) {
    EXPECT_EQ(key.GetProtocolSeq(), 1);
    EXPECT_EQ(key.GetProtocolSeq(), 2);
    EXPECT_EQ(key.GetProtocolLogId(), 1u);

    // The setter stores the number last handed out and the getter adds one first, so 2147483646
    // yields 2147483647, and the next step reads as the signed minimum. 4294967295 plus one wraps
    // to 0.
    key.SetProtocolSeqForTest(2147483646u);
    EXPECT_EQ(key.GetProtocolSeq(), 2147483647);
    EXPECT_EQ(key.GetProtocolSeq(), INT32_MIN);
    key.SetProtocolSeqForTest(4294967295u);
    EXPECT_EQ(key.GetProtocolSeq(), 0);
    EXPECT_EQ(key.GetProtocolSeq(), 1);
}

TEST_F(ProtocolKey, ClientKeyStartsWithWallSecondsLittleEndianThenRandomBytes) {
    tarvo_test::ManualClock clock;
    tarvo_test::ScopedClock install(clock);
    // The extra 999 ms shows that the milliseconds are cut off: rounding up would give 0x12345679
    // and a first byte of 0x79.
    clock.SetWallMs(0x12345678LL * 1000 + 999);

    EXPECT_EQ(key.CreateProtocolKey(), ""); // no server key: not sealed, installed anyway
    const std::string first = key.GetProtocolKey();
    key.CreateProtocolKey();
    const std::string second = key.GetProtocolKey();

    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.substr(0, 4), std::string("\x78\x56\x34\x12", 4));
    EXPECT_EQ(second.substr(0, 4), first.substr(0, 4)); // same second
    EXPECT_NE(second.substr(4), first.substr(4));
}

bool FailingSource(unsigned char*, std::size_t) {
    return false;
}

// A failing random source makes no key (no weaker fallback): the one before
// stays, and the login that asked for it does not leave.
TEST_F(ProtocolKey, NoKeyWithoutRandomBytes) {
    LoadServerKey();
    // With a server key loaded this succeeds, so the empty result further down comes from the
    // random source and not from missing sealing.
    ASSERT_NE(key.CreateProtocolKey(), "");
    const std::string before = key.GetProtocolKey();

    CProtocolKey::SetRandomSourceForTest(&FailingSource);
    // Filled beforehand, so finding it empty proves that a failure clears the output instead of
    // leaving old bytes that could pass for a key.
    std::vector<unsigned char> other(5, 1);
    EXPECT_FALSE(CProtocolKey::MakeRandomKey(16, other));
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(key.CreateProtocolKey(), "");
    EXPECT_EQ(key.GetProtocolKey(), before);
    // The source is static and outlives the key object; nullptr brings the normal one back, which
    // the last two checks rely on.
    CProtocolKey::SetRandomSourceForTest(nullptr);

    EXPECT_TRUE(CProtocolKey::MakeRandomKey(16, other));
    EXPECT_EQ(other.size(), 16u);
}

TEST_F(ProtocolKey, ClientKeyIsSealedForTheServer) {
    LoadServerKey();
    const std::string ck = key.CreateProtocolKey();
    ASSERT_FALSE(ck.empty());
    Bytes opened;
    ASSERT_TRUE(s_server->OpenSealed(ToBytes(olm::CAlgorithmUtil::fromBase64(ck)), opened));
    EXPECT_EQ(ToString(opened), key.GetProtocolKey());
}

TEST_F(ProtocolKey, SessionKeyIsTheNibbleSplitMd5OfClientKeyAndXor) {
    LoadServerKey();
    key.CreateProtocolKey();
    // Copied now because an accepted answer replaces the stored key, and the derivation needs the
    // client's half.
    const std::string clientKey = key.GetProtocolKey();
    Bytes serverPart(32);
    for (std::size_t i = 0; i < serverPart.size(); ++i) {
        serverPart[i] = static_cast<unsigned char>(i * 37 + 11);
    }

    ASSERT_TRUE(key.SetProtocolKey(ServerAnswer(serverPart)));

    const std::string expected =
        CSessionKey::Derive(clientKey, std::string(serverPart.begin(), serverPart.end()));
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(key.GetProtocolKey(), expected);
}

TEST_F(ProtocolKey, RefusedAnswersKeepThePreviousKey) {
    LoadServerKey();
    EXPECT_FALSE(key.SetProtocolKey(ServerAnswer(Bytes(32, 1)))); // before any login
    EXPECT_EQ(key.GetProtocolKey(), "");

    key.CreateProtocolKey();
    const std::string clientKey = key.GetProtocolKey();
    TestRsaKey stranger(2048);
    Bytes foreign;
    ASSERT_TRUE(stranger.SealForModule(Bytes(32, 1), foreign));
    // Lengths 31 and 33 enclose the only accepted one, 32. The last entry is 256 bytes, the size
    // of a 2048-bit RSA block, so its length alone does not give it away.
    const std::string answers[] = {
        "",
        "not base64!",
        ServerAnswer(Bytes(31, 1)),
        ServerAnswer(Bytes(33, 1)),
        olm::CAlgorithmUtil::toBase64(foreign), // sealed by another server
        olm::CAlgorithmUtil::toBase64(std::string(256, 'x')),
    };
    for (const std::string& sk : answers) {
        EXPECT_FALSE(key.SetProtocolKey(sk)) << sk;
        EXPECT_EQ(key.GetProtocolKey(), clientKey);
    }
}

} // namespace
