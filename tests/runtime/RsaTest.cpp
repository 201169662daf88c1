/*
 * Tests RSA sealing between the module, which loads just the server's public key, and a test key
 * pair playing the server. Each direction is checked against the other side: what the module seals
 * the test key opens, and the reverse. The key pair and its PEM file are made once for the suite,
 * while the module's global interface is removed around each test. A test therefore has to load
 * the key before sealing or opening can succeed.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "olm/OpensslHandles.h"
#include "olm/OpensslInterface.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace {

using olm::Bytes;
using tarvo_test::TestRsaKey;

// Shares one 2048-bit server key and one directory among the tests, since generating a key is
// slow. Tests write their own key files next to the shared one.
class Rsa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new tarvo_test::TempDir;
        s_server = new TestRsaKey(2048);
        ASSERT_TRUE(s_server->valid());
        ASSERT_TRUE(s_server->WritePublicKeyPem(PublicKeyPath()));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_dir;
    }
    static std::string PublicKeyPath() { return s_dir->file("server_public.pem"); }

    // The interface is global, so it is removed before the test as well as after: a key loaded
    // elsewhere would hide a missing load.
    void SetUp() override { olm::RemoveOpensslInterface(); }
    void TearDown() override { olm::RemoveOpensslInterface(); }

    // The returned pointer belongs to the module and must not be used after
    // RemoveOpensslInterface. A failed load is reported, but the pointer is still returned.
    olm::IOpensslInterface* LoadedCipher() {
        olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
        EXPECT_TRUE(cipher->LoadServerPublicKey(PublicKeyPath()));
        return cipher;
    }

    static tarvo_test::TempDir* s_dir;
    static TestRsaKey* s_server;
};
tarvo_test::TempDir* Rsa::s_dir = nullptr;
TestRsaKey* Rsa::s_server = nullptr;

const Bytes kClientKey(32, 0x5A);

TEST_F(Rsa, SealedForServerOpensOnlyWithThePrivateKey) {
    olm::IOpensslInterface* cipher = LoadedCipher();
    Bytes first, second, opened;
    ASSERT_TRUE(cipher->SealForServer(kClientKey, first));
    ASSERT_TRUE(cipher->SealForServer(kClientKey, second));
    // A 2048-bit key gives 2048 / 8 = 256 bytes, whatever the length of the text sealed.
    EXPECT_EQ(first.size(), 256u);
    EXPECT_NE(first, second); // OAEP is randomised
    ASSERT_TRUE(s_server->OpenSealed(first, opened));
    EXPECT_EQ(opened, kClientKey);

    // Same size, different key: the failure comes from the key and not from a length check.
    TestRsaKey other(2048);
    EXPECT_FALSE(other.OpenSealed(first, opened));
}

TEST_F(Rsa, OpensWhatTheServerSealedAndRefusesAnythingElse) {
    olm::IOpensslInterface* cipher = LoadedCipher();
    Bytes sealed, opened;
    ASSERT_TRUE(s_server->SealForModule(kClientKey, sealed));
    ASSERT_TRUE(cipher->OpenFromServer(sealed, opened));
    EXPECT_EQ(opened, kClientKey);

    Bytes tampered = sealed;
    // One flipped bit is enough for the padding check to fail.
    tampered[100] ^= 0x01;
    Bytes foreign;
    TestRsaKey other(2048);
    ASSERT_TRUE(other.SealForModule(kClientKey, foreign));
    // The bad inputs are a changed block, one sealed by another key, one a byte short (255) and an
    // empty one.
    for (const Bytes& bad : {tampered, foreign, Bytes(sealed.begin() + 1, sealed.end()), Bytes()}) {
        // Starts with a stale byte, so that an empty result proves the failing call cleared it.
        opened = {1};
        EXPECT_FALSE(cipher->OpenFromServer(bad, opened));
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(Rsa, SealRespectsTheOaepLimit) {
    olm::IOpensslInterface* cipher = LoadedCipher();
    Bytes sealed, opened;
    // The longest text that fits: a 256-byte block less two 32-byte digests and two bytes leaves
    // 190.
    ASSERT_TRUE(cipher->SealForServer(Bytes(190, 'x'), sealed)); // 256 - 2*32 - 2
    ASSERT_TRUE(s_server->OpenSealed(sealed, opened));
    EXPECT_EQ(opened, Bytes(190, 'x'));
    // One byte over the limit fails, and the block left in the output from the call above is
    // cleared.
    EXPECT_FALSE(cipher->SealForServer(Bytes(191, 'x'), sealed));
    EXPECT_TRUE(sealed.empty());
}

TEST_F(Rsa, NothingWorksUntilAKeyIsLoadedAgainAfterRemove) {
    Bytes sealed, opened;
    ASSERT_TRUE(s_server->SealForModule(kClientKey, sealed));
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    EXPECT_EQ(cipher, olm::GetOpensslInterface());
    EXPECT_FALSE(cipher->SealForServer(kClientKey, opened));
    EXPECT_FALSE(cipher->OpenFromServer(sealed, opened));

    ASSERT_TRUE(cipher->LoadServerPublicKey(PublicKeyPath()));
    EXPECT_TRUE(cipher->OpenFromServer(sealed, opened));

    olm::RemoveOpensslInterface();
    // The pointer has to be fetched anew after the removal, and the new interface holds no key.
    cipher = olm::GetOpensslInterface();
    EXPECT_FALSE(cipher->OpenFromServer(sealed, opened));
}

TEST_F(Rsa, RefusesUnfitKeysAndKeepsTheLoadedOne) {
    TestRsaKey weak(1024);
    ASSERT_TRUE(weak.WritePublicKeyPem(s_dir->file("weak.pem")));
    ASSERT_TRUE(s_server->WritePrivateKeyPem(s_dir->file("private.pem")));
    {
        const olm::EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ASSERT_NE(ec, nullptr);
        FILE* file = fopen(s_dir->file("ec.pem").c_str(), "w");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(PEM_write_PUBKEY(file, ec.get()), 1);
        fclose(file);
    }
    // The PEM frame is well formed but its body decodes to three bytes, which make no key.
    ASSERT_TRUE(tarvo_test::WriteFile(s_dir->file("garbage.pem"), "-----BEGIN PUBLIC KEY-----\n"
                                                                  "AAAA\n"
                                                                  "-----END PUBLIC KEY-----\n"));

    olm::IOpensslInterface* cipher = LoadedCipher();
    // Too short, wrong algorithm, private instead of public, undecodable and absent: each is
    // refused while a good key is loaded.
    for (const char* name : {"weak.pem", "ec.pem", "private.pem", "garbage.pem", "missing.pem"}) {
        EXPECT_FALSE(cipher->LoadServerPublicKey(s_dir->file(name))) << name;
    }
    // The round trip with the server's private key shows that the refused files did not replace
    // the loaded key.
    Bytes sealed, opened;
    ASSERT_TRUE(cipher->SealForServer(kClientKey, sealed));
    ASSERT_TRUE(s_server->OpenSealed(sealed, opened));
}

TEST_F(Rsa, ConcurrentCallsShareTheKeySafely) {
    olm::IOpensslInterface* cipher = LoadedCipher();
    Bytes fromServer;
    ASSERT_TRUE(s_server->SealForModule(kClientKey, fromServer));
    // Each thread writes its own element, so the counts need no lock.
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The buffers are local to the thread; what the threads share is the cipher, the
                // server key and the sealed input.
                Bytes sealed, opened, recovered;
                const bool ok = cipher->SealForServer(kClientKey, sealed) &&
                                s_server->OpenSealed(sealed, opened) && opened == kClientKey &&
                                cipher->OpenFromServer(fromServer, recovered) &&
                                recovered == kClientKey;
                good[t] += ok ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Compared after the joins: each of the four threads must have completed all 20 round trips.
    EXPECT_EQ(good, std::vector<int>(4, 20));
}

} // namespace
