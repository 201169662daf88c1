// What Connect takes from the identity object: whether the cached domain goes
// first, and the uuid of "ui_ud" after a connection through the cached address.
#include <string>
#include <vector>

#include "identity/VerifyUuid.h"
#include "olm/ToolUtil.h"
#include "session/NetWorkFixture.h"
#include "support/WaitFor.h"

namespace {

using Hosts = std::vector<std::string>;

class ConnectIdentityTest : public session_test::NetWorkFixture {
  protected:
    // A deeper application directory, so the global configuration directory
    // (app/../../globalcfg) stays inside the temp dir.
    // The server key goes along: the login reads it from the application directory.
    void UseDeepAppDir() {
        const std::string app = AppDir() + "/agent/bin";
        ASSERT_TRUE(
            tarvo_test::WriteFile(app + "/conf/server_public.pem", ServerKey().PublicKeyPem()));
        olm::CToolUtil::SetApplicationDirPath(app);
    }
};

TEST_F(ConnectIdentityTest, CachedConnectReadsTheStoredUuid) {
    Create("t_srv_domain=10.0.0.1\nt_srv_port=9000\n");
    UseDeepAppDir();
    CVerifyUuid::StoreUuidFiles("stored-uuid", "bios", "");
    History().CacheTcpDomain("tcp.example.invalid", "10.9.9.9");
    fake.SetConnectResult("10.0.0.1", 9000, false);

    ASSERT_TRUE(net->Connect());
    EXPECT_EQ(AttemptedHosts(), (Hosts{"10.0.0.1", "10.9.9.9"}));
    std::string uuid;
    EXPECT_TRUE(NetConfig().GetMachineUuid(uuid));
    EXPECT_EQ(uuid, "stored-uuid");
}

TEST_F(ConnectIdentityTest, ForcedCacheTriesTheCachedDomainFirst) {
    Create("t_srv_domain=10.0.0.1\nt_srv_port=9000\n");
    UseDeepAppDir();
    History().SetForceToUseCacheFlag(1);
    History().CacheTcpDomain("10.0.0.1", "10.9.9.9");
    fake.SetDefaultConnectResult(false);

    EXPECT_FALSE(net->Connect());
    EXPECT_EQ(AttemptedHosts(), (Hosts{"10.0.0.1", "10.0.0.1", "10.9.9.9"}));
    EXPECT_EQ(mt->GetCounter("connect_with_cache"), 1u);
}

} // namespace
