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

// Generating an RSA key is slow, so one key is created on first use and shared by the tests of
// this program.
tarvo_test::TestRsaKey& ServerKey() {
    static tarvo_test::TestRsaKey key(2048);
    return key;
}

// Builds the text the update server publishes: sealed with the private key, then base64. The code
// under test opens it with the public key loaded in the fixture's constructor, so a text sealed by
// another key cannot be opened.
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
    // The members are already built here, so the paths and the server's port are known. The public
    // key has to be written before it is loaded, and the global configuration directory must exist
    // before the copy test writes its targets there.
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
    // This body runs before the members are destroyed, so the process-wide settings are reset
    // while the temp dir and server they refer to still exist.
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
        // The cast to unsigned char is required because toupper is undefined for negative char
        // values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Published upper-case and with blanks around it: still the same digest.
    Publish(Sealed(ServerKey(), " " + digest + "\n") + "\n", "must not be fetched");
    CVerifyUuid::DownloadSSLCertFile();
    // The certificate route would answer too, so a needless download would show up here as a
    // second request.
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
    // The server offers m_cert each time and only the digest varies. In the first case the digest
    // opens correctly but belongs to another text; in the second it is the right digest under the
    // wrong key, so it fails before any comparison.
    const Case cases[] = {
        {"the download does not match the digest", true, "something else", false},
        {"the digest is not sealed by the server", false, m_cert, false},
        {"the download matches", true, m_cert, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back for each case, so that the content afterwards shows what this case alone did.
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

// Where the digest is fetched from: the cached domain first when the cache rule
// allows, on a first login the HTTP domains with a CDN one last (5 s each), else
// the update host over the domains (10 s); the domain that answered is cached.
TEST_F(CertSyncTest, TheDigestComesFromTheDomainsWithTheCdnLastOrFromTheUpdateHost) {
    const std::string a = "127.0.0.1:1", cdn = "127.0.0.3:2", b = "127.0.0.2:3";
    const std::string update = "127.0.0.1:9";
    auto get = [](const std::string& domain, const char* limit) {
        return "GET http://" + domain + "/download/cert/root.md5 " + limit;
    };
    struct Case {
        const char* name;
        bool firstLogin;
        std::string updateHost;
        std::string cached;                 // the cached GET domain, with an "inet-" uuid
        std::vector<std::string> answering; // domains (or "update") whose digest is published
        std::vector<std::string> seen;
        std::string nowCached; // the GET domain cached afterwards ("-": not read)
    };
    const Case cases[] = {
        {"first login: the first domain that answers",
         true,
         update,
         "",
         {b, cdn},
         {get(a, "5"), get(b, "5")},
         b},
        {"first login: the CDN domain after all others",
         true,
         update,
         "",
         {cdn},
         {get(a, "5"), get(b, "5"), get(cdn, "5")},
         cdn},
        {"first login, no domain answers: the update host",
         true,
         update,
         "",
         {"update"},
         {get(a, "5"), get(b, "5"), get(cdn, "5"), get(update, "5")},
         "success.invalid"},
        {"first login without an update host: the domains once",
         true,
         "",
         "",
         {},
         {get(a, "5"), get(b, "5"), get(cdn, "5")},
         ""},
        {"first login: the cached domain first", true, update, b, {b}, {get(b, "5000")}, b},
        {"later: only the update host", false, update, "", {"update", a}, {get(update, "10")}, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        identity_test::RecordingHttp http(CertPath());
        m_env.SetExtraSettings("cdn_marker=127.0.0.3\n" +
                               (c.updateHost.empty() ? "" : "update_host=" + c.updateHost + "\n"));
        CSingleton<CGlobalDomainConfig>::GetInstance()->SetHttpSrvDomain({a, cdn, b}, 2);
        CSingleton<CNetWorkConfig>::GetInstance()->SetMachineUuid(c.cached.empty() ? "u-1"
                                                                                   : "inet-1");
        m_env.WriteHistory("{}");
        if (!c.cached.empty()) {
            m_env.history().CacheHttpGetDomain(c.cached);
        }
        if (!c.firstLogin) {
            m_env.FinishFirstLogin();
        }
        for (const std::string& domain : c.answering) {
            http.Route("GET http://" + (domain == "update" ? update : domain) +
                           "/download/cert/root.md5",
                       "not a sealed digest");
        }
        CVerifyUuid::DownloadSSLCertFile();
        EXPECT_EQ(http.Seen(), c.seen);
        for (const auto& call : http.Calls()) {
            EXPECT_EQ(call.overDomains, call.url.find(update) != std::string::npos ? 1 : 0)
                << call.url;
        }
        if (c.nowCached != "-") {
            EXPECT_EQ(m_env.history().GetHttpGetDomain(), c.nowCached);
        }
    }
}

TEST_F(CertSyncTest, TheCopyReplacesOnlyATargetThatDiffers) {
    ASSERT_TRUE(tarvo_test::WriteFile(CertPath(), m_cert));
    std::vector<std::string> targets{m_env.globalcfg() + "/tarvo.crt",
                                     m_env.globalcfg() + "/same.crt"};
    ASSERT_TRUE(tarvo_test::WriteFile(targets[0], "stale"));
    ASSERT_TRUE(tarvo_test::WriteFile(targets[1], m_cert));
    // The inode number is compared because the content is the same either way: a target replaced
    // by renaming a new file over it would get a different one.
    struct stat before {};
    ::stat(targets[1].c_str(), &before);
    // The source is the file at the configured certificate path, not a download.
    CVerifyUuid::SyncSSLCertFile(targets);
    EXPECT_EQ(tarvo_test::ReadFile(targets[0]), m_cert);
    struct stat after {};
    ::stat(targets[1].c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "an equal target is not rewritten";

    // Without a readable source no target is touched.
    std::filesystem::remove(CertPath());
    // Made different again, since the first call left the target equal to the source and an
    // untouched file could not be told from a fresh copy.
    ASSERT_TRUE(tarvo_test::WriteFile(targets[0], "stale"));
    CVerifyUuid::SyncSSLCertFile(targets);
    EXPECT_EQ(tarvo_test::ReadFile(targets[0]), "stale");
}

} // namespace
