// Certificate synchronisation against a loopback update server that publishes
// the digest sealed with the server's private key.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/GlobalDomainConfig.h"
#include "identity/IdentityTestEnvironment.h"
#include "identity/VerifyUuid.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "support/LogCapture.h"
#include "support/TestRsaKey.h"

namespace {

using identity_test::Environment;
using identity_test::MetaService;

tarvo_test::TestRsaKey& ServerKey() {
    static tarvo_test::TestRsaKey key(2048);
    return key;
}

std::string Sealed(const tarvo_test::TestRsaKey& key, const std::string& text) {
    tarvo_test::TestRsaKey::Bytes sealed;
    key.SealForModule(olm::CStringUtil::str2vec(text), sealed);
    return olm::CAlgorithmUtil::toBase64(sealed);
}

std::string HexMd5(const std::string& text) {
    return olm::CAlgorithmUtil::toHex(olm::CAlgorithmUtil::GetBufferMD5(text));
}

class CertSyncTest : public ::testing::Test {
  protected:
    CertSyncTest() {
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(new CGlobalDomainConfig);
        const std::string keyPath = m_env.appDir() + "/conf/server_public.pem";
        ServerKey().WritePublicKeyPem(keyPath);
        olm::GetOpensslInterface()->LoadServerPublicKey(keyPath);
        m_env.SetExtraSettings("update_host=" + m_server.hostPort() + "\n");
        olm::SetHttpCertFilePath(CertPath());
        m_env.FinishFirstLogin();
        std::filesystem::create_directories(m_env.globalcfg());
    }
    ~CertSyncTest() override {
        olm::SetHttpCertFilePath("");
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(nullptr);
        olm::RemoveOpensslInterface();
    }
    std::string CertPath() const { return m_env.appDir() + "/conf/root.crt"; }
    void Publish(const std::string& digestText, const std::string& cert) {
        m_server.Route("GET /download/cert/root.md5", 200, digestText);
        m_server.Route("GET /download/cert/root", 200, cert);
    }
    std::vector<std::string> Seen() { return m_server.Seen(); }

    Environment m_env;
    MetaService m_server;
    const std::string m_cert = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n";
};

TEST_F(CertSyncTest, AnEqualDigestDownloadsNothingElse) {
    ASSERT_TRUE(tarvo_test::WriteFile(CertPath(), m_cert));
    std::string digest = HexMd5(m_cert);
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Published upper-case and with blanks around it: still the same digest.
    Publish(Sealed(ServerKey(), " " + digest + "\n") + "\n", "must not be fetched");
    CVerifyUuid::DownloadSSLCertFile();
    EXPECT_EQ(Seen(), std::vector<std::string>{"GET /download/cert/root.md5"});
    EXPECT_EQ(tarvo_test::ReadFile(CertPath()), m_cert);
}

TEST_F(CertSyncTest, ACertificateIsReplacedOnlyByADownloadOfThePublishedDigest) {
    struct Case {
        const char* name;
        bool sealedByServer;
        std::string published; // the certificate whose digest is published
        bool replaced;
    };
    tarvo_test::TestRsaKey other(2048);
    const Case cases[] = {
        {"the download does not match the digest", true, "something else", false},
        {"the digest is not sealed by the server", false, m_cert, false},
        {"the download matches", true, m_cert, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tarvo_test::WriteFile(CertPath(), "old"));
        Publish(Sealed(c.sealedByServer ? ServerKey() : other, HexMd5(c.published)), m_cert);
        tarvo_test::LogCapture log;
        CVerifyUuid::DownloadSSLCertFile();
        EXPECT_EQ(tarvo_test::ReadFile(CertPath()), c.replaced ? m_cert : "old");
        if (!c.sealedByServer) {
            EXPECT_TRUE(log.Has(2, "decode cert md5 failed"));
        }
    }
}

TEST_F(CertSyncTest, WithoutAnUpdateHostEveryRunGoesThroughTheHttpDomains) {
    m_env.SetExtraSettings("");
    CSingleton<CGlobalDomainConfig>::GetInstance()->SetHttpSrvDomain({m_server.hostPort()}, 2);
    const std::string second = m_cert + "second\n";
    for (const std::string& cert : {m_cert, second}) {
        SCOPED_TRACE(cert);
        ASSERT_TRUE(tarvo_test::WriteFile(CertPath(), "old"));
        Publish(Sealed(ServerKey(), HexMd5(cert)), cert);
        tarvo_test::LogCapture log;
        CVerifyUuid::DownloadSSLCertFile();
        EXPECT_EQ(tarvo_test::ReadFile(CertPath()), cert) << log.All();
    }
    EXPECT_EQ(Seen(),
              (std::vector<std::string>{"GET /download/cert/root.md5", "GET /download/cert/root",
                                        "GET /download/cert/root.md5", "GET /download/cert/root"}));
}

TEST_F(CertSyncTest, TheCopyReplacesOnlyATargetThatDiffers) {
    ASSERT_TRUE(tarvo_test::WriteFile(CertPath(), m_cert));
    std::vector<std::string> targets{m_env.globalcfg() + "/tarvo.crt",
                                     m_env.globalcfg() + "/same.crt"};
    ASSERT_TRUE(tarvo_test::WriteFile(targets[0], "stale"));
    ASSERT_TRUE(tarvo_test::WriteFile(targets[1], m_cert));
    struct stat before {};
    ::stat(targets[1].c_str(), &before);
    CVerifyUuid::SyncSSLCertFile(targets);
    EXPECT_EQ(tarvo_test::ReadFile(targets[0]), m_cert);
    struct stat after {};
    ::stat(targets[1].c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "an equal target is not rewritten";

    // Without a readable source no target is touched.
    std::filesystem::remove(CertPath());
    ASSERT_TRUE(tarvo_test::WriteFile(targets[0], "stale"));
    CVerifyUuid::SyncSSLCertFile(targets);
    EXPECT_EQ(tarvo_test::ReadFile(targets[0]), "stale");
}

} // namespace
