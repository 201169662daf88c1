#include "CertificateAuthority.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace {

constexpr long kHour = 3600;

// The verification result of `server` against `root` alone, for a TLS server.
int Verify(X509* root, X509* server) {
    const std::unique_ptr<X509_STORE, olm::OpensslFree<X509_STORE_free>> store(X509_STORE_new());
    const std::unique_ptr<X509_STORE_CTX, olm::OpensslFree<X509_STORE_CTX_free>> ctx(
        X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), root) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr) != 1 ||
        X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
        return -1;
    }
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(CertificateAuthorityTest, AServerCertificateVerifiesAgainstItsRootForTheLoopbackNames) {
    CCertificateAuthority authority;
    ASSERT_TRUE(authority.Create("test root", -kHour, kHour));
    const CCertificateAuthority::stIssued server =
        authority.IssueServer("localhost", -kHour, kHour);
    ASSERT_TRUE(server.certificate && server.key);
    EXPECT_EQ(Verify(authority.Root(), server.certificate.get()), X509_V_OK);
    EXPECT_EQ(X509_check_private_key(server.certificate.get(), server.key.get()), 1);
    X509* cert = server.certificate.get();
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
    EXPECT_NE(X509_check_host(cert, "example.com", 0, 0, nullptr), 1);

    CCertificateAuthority other;
    ASSERT_TRUE(other.Create("test root", -kHour, kHour));
    EXPECT_NE(Verify(other.Root(), cert), X509_V_OK) << "another root of the same name";

    // A root read back from its PEM issues certificates the stored root verifies.
    CCertificateAuthority loaded;
    ASSERT_TRUE(loaded.Load(authority.RootPem(), authority.RootKeyPem()));
    const CCertificateAuthority::stIssued again = loaded.IssueServer("localhost", -kHour, kHour);
    ASSERT_TRUE(again.certificate);
    EXPECT_EQ(Verify(authority.Root(), again.certificate.get()), X509_V_OK);
    EXPECT_FALSE(loaded.Load(authority.RootPem(), other.RootKeyPem())) << "a key of another root";
    EXPECT_FALSE(loaded.valid());
    EXPECT_FALSE(loaded.IssueServer("localhost", -kHour, kHour).certificate);
}

TEST(CertificateAuthorityTest, ValidityIsCountedFromNow) {
    struct Case {
        const char* what;
        long from;
        long until;
        int expected;
    };
    const Case cases[] = {
        {"valid now", -kHour, kHour, X509_V_OK},
        {"expired", -2 * kHour, -kHour, X509_V_ERR_CERT_HAS_EXPIRED},
        {"not valid yet", kHour, 2 * kHour, X509_V_ERR_CERT_NOT_YET_VALID},
    };
    CCertificateAuthority longLived;
    ASSERT_TRUE(longLived.Create("test root", -3 * kHour, 3 * kHour));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CCertificateAuthority::stIssued server =
            longLived.IssueServer("localhost", c.from, c.until);
        ASSERT_TRUE(server.certificate);
        EXPECT_EQ(Verify(longLived.Root(), server.certificate.get()), c.expected);
        CCertificateAuthority root;
        ASSERT_TRUE(root.Create("test root", c.from, c.until));
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(root.Root())) < 0 &&
                      X509_cmp_current_time(X509_get0_notAfter(root.Root())) > 0,
                  c.expected == X509_V_OK);
    }
}

} // namespace
