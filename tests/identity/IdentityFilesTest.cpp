#include "identity/IdentityFiles.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "identity/IdentityTestEnvironment.h"
#include "identity/VerifyUuid.h"
#include "olm/DirUtil.h"
#include "olm/FileUtil.h"
#include "olm/OpensslHandles.h"
#include "support/DefaultKey.h"
#include "support/LogCapture.h"

namespace {

using identity_test::Environment;

const std::string kKey = tarvo_test::kDefaultKey;

// An encoder and decoder of the two file formats written here with OpenSSL's EVP
// calls directly, so a misreading of the format by the module is caught.
using Ctx = olm::EvpCipherCtxPtr;
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Base64(const std::string& bytes) {
    // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a terminating
    // NUL, hence the extra byte. For 16 bytes that is 4 * 6 + 1 = 25, cut to the returned 24
    // below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), U(bytes),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), U(text),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return std::string();
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: 24
    // characters ending in "==" give 18, less 2, so 16 bytes. Left in, they would break the
    // cipher's block length or shift the GCM tag.
    n -= text.size() >= 2 && text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1)
                                                          : 0;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "ud": AES-256-ECB, PKCS#7, Base64.
std::string EcbFile(const std::string& plain, const std::string& key = kKey) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 adds between 1 and 16 bytes, so one spare block is enough. The 11 bytes of
    // "custom-uuid" come out as 16, all of them from the final call.
    std::string out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, U(key), nullptr);
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, U(plain),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n]), &tail);
    out.resize(static_cast<std::size_t>(n + tail));
    return Base64(out);
}

std::string EcbOpen(const std::string& file) {
    const std::string sealed = Unbase64(file);
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string out(sealed.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, U(kKey), nullptr);
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, U(sealed),
                          static_cast<int>(sealed.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n]), &tail) != 1) {
        // Not a possible uuid in these tests, so a failed decryption cannot pass for an expected
        // empty or real value.
        return "<bad>";
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// "ui_ud": AES-256-GCM, 12-byte nonce | ciphertext | 16-byte tag, Base64.
std::string GcmFile(const std::string& plain, const std::string& key = kKey) {
    unsigned char nonce[12];
    // A new nonce for each call makes two files of the same plain text differ.
    RAND_bytes(nonce, sizeof(nonce));
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string body(plain.size(), '\0');
    int n = 0, tail = 0;
    unsigned char tag[16];
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), nonce);
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&body[0]), &n, U(plain),
                      static_cast<int>(plain.size()));
    // GCM is a stream mode: the body is as long as the plain text and the final call has no bytes
    // to write, so it gets no buffer. It must still run, because the tag can be fetched only
    // afterwards.
    EVP_EncryptFinal_ex(ctx.get(), nullptr, &tail);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    return Base64(std::string(reinterpret_cast<char*>(nonce), 12) + body +
                  std::string(reinterpret_cast<char*>(tag), 16));
}

std::string GcmOpen(const std::string& file) {
    const std::string sealed = Unbase64(file);
    // 28 is the nonce (12) plus the tag (16), the size of a file with empty plain text. The check
    // also keeps the substr arithmetic below from wrapping around.
    if (sealed.size() < 28) {
        return "<bad>";
    }
    const std::string nonce = sealed.substr(0, 12);
    std::string tag = sealed.substr(sealed.size() - 16);
    const std::string body = sealed.substr(12, sealed.size() - 28);
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string out(body.size(), '\0');
    int n = 0, tail = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(kKey), U(nonce));
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, U(body),
                      static_cast<int>(body.size()));
    // The tag has to be set before the final call, which is where it is compared; the decrypted
    // text counts only once that call succeeds.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, &tag[0]);
    if (EVP_DecryptFinal_ex(ctx.get(), nullptr, &tail) != 1) {
        return "<bad>";
    }
    return out;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // A missing file gives 0, which fails a comparison with 0600.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class IdentityFilesTest : public ::testing::Test {
  protected:
    std::string Ud() const { return env.globalcfg() + "/ud"; }
    std::string UiUd() const { return env.globalcfg() + "/ui_ud"; }
    // Built anew for each test, so a test starts without the global configuration directory and
    // without files left by another.
    Environment env;
};

// The three outcomes of a received uuid, in the order a machine may see them.
TEST_F(IdentityFilesTest, StoringFollowsTheReceivedUuid) {
    // A server uuid that is neither the BIOS nor the custom uuid becomes the custom one.
    CVerifyUuid::StoreUuidFiles("srv-1", "bios-1", "");
    ASSERT_TRUE(olm::CFileUtil::IsFile(Ud()));
    EXPECT_EQ(EcbOpen(tarvo_test::ReadFile(Ud())), "srv-1");
    // The plain text is the uuid, "##" and the uuid's length: "srv-1" has 5 characters.
    EXPECT_EQ(GcmOpen(tarvo_test::ReadFile(UiUd())), "srv-1##5");
    EXPECT_EQ(ModeOf(Ud()), 0600u);
    EXPECT_EQ(ModeOf(UiUd()), 0600u);
    EXPECT_EQ(ReadUuidFromUdFile(), "srv-1");
    EXPECT_EQ(CVerifyUuid::ReadUuidFile(), "srv-1");

    // The same uuid sent back as custom uuid: "ud" is left as it is, "ui_ud" rewritten.
    const std::string udBefore = tarvo_test::ReadFile(Ud());
    const std::string uiUdBefore = tarvo_test::ReadFile(UiUd());
    CVerifyUuid::StoreUuidFiles("srv-1", "bios-1", "srv-1");
    EXPECT_EQ(tarvo_test::ReadFile(Ud()), udBefore);
    EXPECT_NE(tarvo_test::ReadFile(UiUd()), uiUdBefore); // fresh nonce: written again
    EXPECT_EQ(GcmOpen(tarvo_test::ReadFile(UiUd())), "srv-1##5");

    // The server hands back the BIOS uuid: no custom uuid any more.
    CVerifyUuid::StoreUuidFiles("bios-1", "bios-1", "srv-1");
    EXPECT_FALSE(olm::CFileUtil::IsExists(Ud()));
    EXPECT_EQ(ReadUuidFromUdFile(), "");
    // "ui_ud" holds the last uuid stored, a BIOS one included, whereas "ud" exists only while
    // there is a custom one.
    EXPECT_EQ(CVerifyUuid::ReadUuidFile(), "bios-1");
}

TEST_F(IdentityFilesTest, ReplacedFilesAreOwnerOnlyWhateverTheyWereBefore) {
    // Both files exist first because a mode passed to open() applies only to a file it creates;
    // wider modes on old files must be narrowed as well.
    ASSERT_TRUE(tarvo_test::WriteFile(UiUd(), "old"));
    ASSERT_TRUE(tarvo_test::WriteFile(Ud(), "old"));
    ::chmod(UiUd().c_str(), 0644);
    ::chmod(Ud().c_str(), 0666);
    CVerifyUuid::StoreUuidFiles("srv-2", "bios", "");
    EXPECT_EQ(ModeOf(UiUd()), 0600u);
    EXPECT_EQ(ModeOf(Ud()), 0600u);
}

// Files written by the independent encoder read back; the length part is not checked.
TEST_F(IdentityFilesTest, ReadsFilesOfTheIndependentEncoder) {
    ASSERT_TRUE(tarvo_test::WriteFile(Ud(), EcbFile("custom-uuid")));
    ASSERT_TRUE(tarvo_test::WriteFile(UiUd(), GcmFile("last-uuid##999")));
    EXPECT_EQ(ReadUuidFromUdFile(), "custom-uuid");
    EXPECT_EQ(CVerifyUuid::ReadUuidFile(), "last-uuid");
}

TEST_F(IdentityFilesTest, DecryptUuidNeedsExactlyTwoPartsUnderTheDefaultKey) {
    const std::string wrongKey = "00000000-0000-0000-0000-0000000000";
    const struct {
        const char* name;
        std::string content;
        bool ok;
        const char* uuid;
    } cases[] = {
        {"two parts", GcmFile("abc##3"), true, "abc"},
        {"three parts", GcmFile("abc##3##x"), false, ""},
        {"no separator", GcmFile("abc"), false, ""},
        {"empty uuid part", GcmFile("##3"), false, ""},
        {"empty plain text", GcmFile(""), false, ""},
        {"wrong key", GcmFile("abc##3", wrongKey), false, ""},
        {"ecb instead of gcm", EcbFile("abc##3"), false, ""},
        {"not base64", "***", false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& c : cases) {
        // The preset value shows that a failed call clears its output: the failing rows expect an
        // empty uuid, not "stale". The ECB row pads its 6 bytes to 16, too few for a nonce and a
        // tag.
        std::string uuid = "stale";
        EXPECT_EQ(DecryptUuid(c.content, uuid), c.ok) << c.name;
        EXPECT_EQ(uuid, c.uuid) << c.name;
    }
}

TEST_F(IdentityFilesTest, UnreadableFilesGiveNoUuid) {
    tarvo_test::LogCapture log;
    EXPECT_EQ(ReadUuidFromUdFile(), ""); // missing: silent
    // Has to come before the empty file is read, since the same capture sees that later message
    // too.
    EXPECT_FALSE(log.Has(2, "ReadUuidFile Fail"));
    ASSERT_TRUE(tarvo_test::WriteFile(Ud(), ""));
    EXPECT_EQ(ReadUuidFromUdFile(), "");
    EXPECT_TRUE(log.Has(2, "ReadUuidFile Fail"));

    ASSERT_TRUE(tarvo_test::WriteFile(Ud(), EcbFile("x", "00000000-0000-0000-0000-0000000000")));
    EXPECT_EQ(ReadUuidFromUdFile(), "");
    // "ui_ud" is read only up to 1024 bytes.
    ASSERT_TRUE(tarvo_test::WriteFile(UiUd(), GcmFile(std::string(1000, 'u') + "##1000")));
    // 1000 + 6 plain bytes plus 28 make 1034, which is 1380 characters in Base64. Reading stops at
    // 1024, so the tag at the end is lost.
    EXPECT_EQ(CVerifyUuid::ReadUuidFile(), "");
}

TEST_F(IdentityFilesTest, ReadingUiUdNeverCreatesTheDirectory) {
    // This reader goes first, because the other one creates the directory and would hide whether
    // this one did.
    EXPECT_EQ(CVerifyUuid::ReadUuidFile(), "");
    EXPECT_FALSE(olm::CFileUtil::IsExists(env.globalcfg()));
    EXPECT_EQ(ReadUuidFromUdFile(), ""); // this reader makes it, as specified
    EXPECT_TRUE(olm::CDirUtil::IsDir(env.globalcfg()));
}

// Without a usable directory nothing is written, least of all "/ud" at the root.
TEST_F(IdentityFilesTest, NoDirectoryNoFiles) {
    // An empty directory name plus "/ud" would name a file at the root. Both paths must be free
    // beforehand, or the same checks at the end would prove nothing.
    ASSERT_FALSE(olm::CFileUtil::IsExists("/ud"));
    ASSERT_FALSE(olm::CFileUtil::IsExists("/ui_ud"));
    ASSERT_TRUE(tarvo_test::WriteFile(env.globalcfg(), "a file where the directory belongs"));
    tarvo_test::LogCapture log;
    EXPECT_EQ(GetAndMakeGlobalcfgDir(), "");
    CVerifyUuid::StoreUuidFiles("srv", "bios", "");
    EXPECT_TRUE(log.Has(2, "MakeDirPath Fail : " + env.globalcfg()));
    EXPECT_FALSE(olm::CFileUtil::IsExists("/ud"));
    EXPECT_FALSE(olm::CFileUtil::IsExists("/ui_ud"));
    EXPECT_EQ(tarvo_test::ReadFile(env.globalcfg()), "a file where the directory belongs");
}

} // namespace
