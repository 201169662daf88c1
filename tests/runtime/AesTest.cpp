#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "olm/OpensslHandles.h"
#include "olm/OpensslInterface.h"
#include "support/DefaultKey.h"

namespace {

using olm::Bytes;

// Reads two hex digits a step. The `i + 1` bound skips an odd last digit and keeps an empty string
// out of the loop: "abc" gives the one byte 0xab.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

const Bytes kNistKey = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

TEST(Aes, MatchesEcbKnownAnswerAndAddsFullPaddingBlock) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    Bytes out;
    ASSERT_TRUE(cipher->AesEncrypt(FromHex("6bc1bee22e409f96e93d7e117393172a"), kNistKey, out));
    // The 16 input bytes fill a block exactly, so padding adds a whole second one: 16 + 16 = 32.
    // The known answer covers just the first block.
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), FromHex("f3eed1bdb5d2a03c064b5a7e3db181f8"));

    Bytes plain;
    ASSERT_TRUE(cipher->AesDecrypt(out, kNistKey, plain));
    EXPECT_EQ(plain, FromHex("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(Aes, RoundTripsEveryLengthAndUsesOnlyFirst32KeyBytes) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    std::mt19937 rng(7);
    const std::string key32 = tarvo_test::kDefaultKey;
    const std::string key40 = key32 + "trailing";
    for (std::size_t length : {1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(length);
        const Bytes data = RandomBytes(rng, length);
        const std::string text(data.begin(), data.end());

        Bytes fromBytes, fromString, fromLongKey;
        ASSERT_TRUE(cipher->AesEncrypt(data, Bytes(key32.begin(), key32.end()), fromBytes));
        ASSERT_TRUE(cipher->AesEncryptString(text, key32, fromString));
        ASSERT_TRUE(cipher->AesEncryptString(text, key40, fromLongKey));
        EXPECT_EQ(fromBytes.size(), length / 16 * 16 + 16);
        EXPECT_EQ(fromBytes, fromString);
        EXPECT_EQ(fromBytes, fromLongKey);

        std::string plain;
        ASSERT_TRUE(cipher->AesDecryptString(fromBytes, key32, plain));
        EXPECT_EQ(plain, text);
    }
}

// An output buffer kept from an earlier call, and one that is the input itself,
// give what a fresh buffer gives.
TEST(Aes, OutputMayBeAKeptBufferOrTheInputItself) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    std::mt19937 rng(11);
    const Bytes plain = RandomBytes(rng, 40);
    Bytes fresh;
    ASSERT_TRUE(cipher->AesEncrypt(plain, kNistKey, fresh));

    Bytes kept(100, 0xAA);
    ASSERT_TRUE(cipher->AesEncrypt(plain, kNistKey, kept));
    EXPECT_EQ(kept, fresh);

    Bytes inPlace = plain;
    inPlace.shrink_to_fit(); // too small for the result: writing into it moves it
    ASSERT_TRUE(cipher->AesEncrypt(inPlace, kNistKey, inPlace));
    EXPECT_EQ(inPlace, fresh);
    ASSERT_TRUE(cipher->AesDecrypt(inPlace, kNistKey, inPlace));
    EXPECT_EQ(inPlace, plain);
}

// Every input the cipher refuses, both ways; the output is cleared on refusal.
TEST(Aes, RefusesEmptyInputShortKeysAndMalformedCiphertext) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    Bytes valid;
    // 20 bytes pad to 32, so dropping one below leaves 31 and keeping 17 leaves a block and a
    // byte; neither is a multiple of 16.
    ASSERT_TRUE(cipher->AesEncrypt(Bytes(20, 'x'), kNistKey, valid));
    Bytes zeroBlock;
    ASSERT_TRUE(cipher->AesEncrypt(Bytes(16, 0), kNistKey, zeroBlock));
    zeroBlock.resize(16); // decrypts to zeros: no valid padding
    const Bytes shortKey(kNistKey.begin(), kNistKey.end() - 1);
    const struct {
        const char* name;
        bool encrypt;
        Bytes input;
        Bytes key;
    } cases[] = {
        {"empty plaintext", true, Bytes(), kNistKey},
        {"empty key", true, Bytes(16, 'x'), Bytes()},
        {"short key", true, Bytes(16, 'x'), shortKey},
        {"empty ciphertext", false, Bytes(), kNistKey},
        {"ragged ciphertext", false, Bytes(valid.begin(), valid.end() - 1), kNistKey},
        {"one block and a byte", false, Bytes(valid.begin(), valid.begin() + 17), kNistKey},
        {"short key to decrypt", false, valid, shortKey},
        {"unpadded block", false, zeroBlock, kNistKey},
    };
    for (const auto& c : cases) {
        // Filled beforehand, so an empty vector afterwards proves that the refusing call cleared
        // it.
        Bytes out{1, 2, 3};
        const bool ok = c.encrypt ? cipher->AesEncrypt(c.input, c.key, out)
                                  : cipher->AesDecrypt(c.input, c.key, out);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        // The same case runs again through the string calls, which take the key as text and must
        // refuse it too.
        const std::string key(c.key.begin(), c.key.end());
        if (c.encrypt) {
            EXPECT_FALSE(
                cipher->AesEncryptString(std::string(c.input.begin(), c.input.end()), key, out))
                << c.name;
        } else {
            std::string plain = "stale";
            EXPECT_FALSE(cipher->AesDecryptString(c.input, key, plain)) << c.name;
            EXPECT_TRUE(plain.empty()) << c.name;
        }
    }
}

TEST(Aes, WrongKeyNeverYieldsThePlaintext) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    std::mt19937 rng(11);
    const Bytes plain = RandomBytes(rng, 48);
    Bytes sealed;
    ASSERT_TRUE(cipher->AesEncrypt(plain, kNistKey, sealed));

    // A wrong key unpads by chance about once in 256 tries; those results must
    // still differ from the plaintext.
    const int tries = 300;
    int failures = 0;
    for (int i = 0; i < tries; ++i) {
        Bytes out;
        if (!cipher->AesDecrypt(sealed, RandomBytes(rng, 32), out)) {
            ++failures;
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_NE(out, plain);
        }
    }
    // 300 tries give about 300 / 256, so one or two, chance unpaddings; allowing 15 leaves a wide
    // margin.
    EXPECT_GE(failures, tries - 15);
}

// One pass with a context of its own, as the reference for the kept contexts.
Bytes OneShotEcb(bool encrypt, const Bytes& in, const Bytes& key) {
    olm::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 16);
    int updated = 0, finished = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0),
              1);
    EXPECT_EQ(
        EVP_CipherUpdate(ctx.get(), out.data(), &updated, in.data(), static_cast<int>(in.size())),
        1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + updated, &finished), 1);
    out.resize(static_cast<std::size_t>(updated + finished));
    return out;
}

// Output is handed over in pieces: lengths about the piece size must give the
// one-pass result both ways.
TEST(Aes, LongInputsMatchAOnePassCipher) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    std::mt19937 rng(3);
    for (std::size_t length : {16383u, 16384u, 16385u, 3 * 16384u + 5}) {
        const Bytes plain = RandomBytes(rng, length);
        Bytes sealed;
        ASSERT_TRUE(cipher->AesEncrypt(plain, kNistKey, sealed)) << length;
        EXPECT_EQ(sealed, OneShotEcb(true, plain, kNistKey)) << length;
        std::string opened;
        ASSERT_TRUE(
            cipher->AesDecryptString(sealed, std::string(kNistKey.begin(), kNistKey.end()), opened))
            << length;
        EXPECT_EQ(opened, std::string(plain.begin(), plain.end())) << length;
    }
}

// Contexts are kept per thread, key and direction: more keys than a thread keeps,
// both directions interleaved, failed openings between them (a context left
// mid-message), several threads at once, and every context released between
// rounds (module unload) must all still give what a fresh context gives.
TEST(Aes, KeptContextsGiveWhatAFreshContextGives) {
    std::mt19937 seeds(5);
    std::vector<Bytes> keys;
    for (int i = 0; i < 9; ++i) {
        keys.push_back(RandomBytes(seeds, 32));
    }
    auto work = [&keys](unsigned seed) {
        olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
        std::mt19937 rng(seed);
        for (int round = 0; round < 200; ++round) {
            const Bytes& key = keys[rng() % keys.size()];
            const Bytes plain = RandomBytes(rng, 1 + rng() % 70);
            Bytes sealed, opened, garbage;
            ASSERT_TRUE(cipher->AesEncrypt(plain, key, sealed));
            ASSERT_EQ(sealed, OneShotEcb(true, plain, key));
            // Wrong padding under the same key and direction first, mostly refused.
            cipher->AesDecrypt(RandomBytes(rng, 32), key, garbage);
            ASSERT_TRUE(cipher->AesDecrypt(sealed, key, opened));
            ASSERT_EQ(opened, plain);
        }
    };
    for (unsigned pass = 0; pass < 2; ++pass) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
            threads.emplace_back(work, 100 * pass + t);
        }
        work(1000 + pass);
        for (auto& thread : threads) {
            thread.join();
        }
        olm::RemoveOpensslInterface(); // frees the contexts this thread still keeps
    }
}

} // namespace
