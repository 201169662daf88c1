// Region domains: the domain configuration file, the regional variants, the
// region lists of the uuid answer and their application.
#include "identity/RegionDomains.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/GlobalDomainConfig.h"
#include "host/OnlineClientConf.h"
#include "identity/IdentityTestEnvironment.h"
#include "identity/VerifyUuid.h"
#include "rapidjson/document.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using identity_test::Environment;
using List = std::vector<std::string>;

// The global domain configuration, counting what it is handed.
class CountingDomains : public CGlobalDomainConfig {
  public:
    // Counts the call and then forwards it, so the real configuration still changes and later
    // calls compare against it. A call is counted whatever the base class returns.
    bool SetHttpSrvDomain(const List& domains, SetDomainType type) override {
        ++httpSets;
        return CGlobalDomainConfig::SetHttpSrvDomain(domains, type);
    }
    bool SetTcpSrvDomain(const List& domains, SetDomainType type) override {
        ++tcpSets;
        return CGlobalDomainConfig::SetTcpSrvDomain(domains, type);
    }
    // Running totals; a test that expects counts per step sets them back to zero itself.
    int httpSets = 0;
    int tcpSets = 0;
};

class RegionDomainsTest : public ::testing::Test {
  protected:
    // m_env is a member, so its singletons and temporary directory exist before this body runs.
    // The region state is static in CVerifyUuid and outlives a test, which is why it is reset here
    // and again in the destructor.
    RegionDomainsTest() {
        m_domains = new CountingDomains;
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(m_domains);
        CVerifyUuid::ResetRegionStateForTest();
        // Made up front because the tests put domaincfg.ini there themselves and expect the module
        // to find the directory.
        std::filesystem::create_directories(m_env.globalcfg());
    }
    // Runs before m_env is destroyed, so the environment's singletons are still in place during
    // this cleanup.
    ~RegionDomainsTest() override {
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(nullptr);
        CVerifyUuid::ResetRegionStateForTest();
    }
    std::string CfgPath() const { return m_env.globalcfg() + "/domaincfg.ini"; }
    std::string Cfg() const { return tarvo_test::ReadFile(CfgPath()); }

    Environment m_env;
    CountingDomains* m_domains = nullptr;
};

// Each row gives the file before, whether a missing line may be added, and the file after. The
// result and the written flag are separate: having nothing to do is a success with written left
// false.
TEST_F(RegionDomainsTest, UpdateDomainCfgRewritesOnlyItsOwnLine) {
    struct Case {
        const char* name;
        std::string before; // "" : no file
        bool add;
        bool result;
        bool written;
        std::string after; // "" : no file
    };
    const std::string foreign = "# shared\nother=1\nupdate_srv_domain=old.test\nlast=2\n";
    // The row with "\r\n" shows that an identical line leaves the file byte for byte as it was,
    // foreign line endings included. Only the last argument decides whether a missing line is
    // appended; an existing one is replaced where it stands.
    const Case cases[] = {
        {"no file, added", "", true, true, true, "update_srv_domain=a.test|b.test\n"},
        {"no file, not added", "", false, true, false, ""},
        {"replaced in place, foreign lines kept in order", foreign, true, true, true,
         "# shared\nother=1\nupdate_srv_domain=a.test|b.test\nlast=2\n"},
        {"identical line not rewritten", "x=1\r\nupdate_srv_domain=a.test|b.test\n", true, true,
         false, "x=1\r\nupdate_srv_domain=a.test|b.test\n"},
        {"missing line added at the end", "x=1\n", true, true, true,
         "x=1\nupdate_srv_domain=a.test|b.test\n"},
        {"missing line not added", "x=1\n", false, true, false, "x=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows must not see each other's file; an empty "before" relies on there being none.
        std::filesystem::remove(CfgPath());
        if (!c.before.empty()) {
            ASSERT_TRUE(tarvo_test::WriteFile(CfgPath(), c.before));
        }
        bool written = false;
        EXPECT_EQ(UpdateDomainCfg("update_srv_domain", "a.test|b.test", written, c.add), c.result);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(std::filesystem::exists(CfgPath()), !c.after.empty());
        EXPECT_EQ(Cfg(), c.after);
    }

    // A value that would add a line of its own is refused.
    bool written = false;
    // The embedded line break would turn the value into a second setting, disable_cert=1. The file
    // still holds "x=1" from the last row, so the refusal has to leave it untouched.
    EXPECT_FALSE(UpdateDomainCfg("update_srv_domain", "a.test\ndisable_cert=1", written, true));
    EXPECT_EQ(Cfg(), "x=1\n");
}

TEST_F(RegionDomainsTest, AFileThatCannotBeReadWholeIsLeftAlone) {
    // Larger than the line reader takes: a rewrite would keep only the new line.
    ASSERT_TRUE(tarvo_test::WriteFile(CfgPath(), "keep=1\n"));
    // Extends the file to 65 MiB with a hole of zero bytes, so no large amount of data has to be
    // written.
    ASSERT_EQ(::truncate(CfgPath().c_str(), 65LL * 1024 * 1024), 0);
    tarvo_test::LogCapture log;
    bool written = false;
    EXPECT_FALSE(UpdateDomainCfg("update_srv_domain", "a.test", written, true));
    EXPECT_FALSE(written);
    EXPECT_TRUE(log.Has(2, "Failed to read domaincfg.ini"));
    // The unchanged size shows that the file was neither replaced nor cut down to the new line.
    EXPECT_EQ(std::filesystem::file_size(CfgPath()), 65u * 1024 * 1024);
}

TEST_F(RegionDomainsTest, ABusyLockIsWaitedForABoundedTime) {
    // The lock is taken before the thread starts, so the update below is sure to meet it busy. It
    // is freed after 300 ms, and the update must wait at least that long to succeed.
    LockDomainCfgForTest(true);
    std::thread release([] {
        std::this_thread::sleep_for(300ms);
        LockDomainCfgForTest(false);
    });
    bool written = false;
    EXPECT_TRUE(UpdateDomainCfg("update_srv_domain", "a.test", written, true))
        << "an update that meets a busy lock is not lost";
    release.join();
    EXPECT_EQ(Cfg(), "update_srv_domain=a.test\n");

    // Now nobody releases the lock while the update runs, so it has to give up by itself; an
    // unbounded wait would hang the test here.
    LockDomainCfgForTest(true);
    tarvo_test::LogCapture log;
    written = false;
    EXPECT_FALSE(UpdateDomainCfg("update_srv_domain", "b.test", written, true));
    // Released before the checks, because the lock is not part of the fixture and would stay busy
    // for later tests in the same process.
    LockDomainCfgForTest(false);
    EXPECT_TRUE(log.Has(3, "get update domain cfg lock fail"));
    EXPECT_EQ(Cfg(), "update_srv_domain=a.test\n");
}

TEST_F(RegionDomainsTest, RegionalVariantsArePutInFront) {
    // The default root is the update domain without its prefix: "upd.home.test" less "upd." leaves
    // "home.test". A variant swaps that part for the region's root, so "a.home.test" with
    // "eu.test" gives "a.eu.test".
    m_env.SetExtraSettings("h_srv_domain=upd.home.test\nupdate_host_prefix=upd.\ncdn_marker=cdn\n");
    struct Case {
        const char* name;
        List before;
        std::string root;
        List after;
    };
    const Case cases[] = {
        {"variants in front",
         {"a.home.test", "b.home.test"},
         "eu.test",
         {"a.eu.test", "b.eu.test", "a.home.test", "b.home.test"}},
        {"root equal to the default", {"a.home.test"}, "home.test", {"a.home.test"}},
        {"no root", {"a.home.test"}, "", {"a.home.test"}},
        {"CDN domains get none", {"x.cdn.home.test"}, "eu.test", {"x.cdn.home.test"}},
        {"no default root inside: twice", {"other.test"}, "eu.test", {"other.test", "other.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List domains = c.before;
        // True is expected in every row, also where no variant is added. A domain without the
        // default root yields a variant equal to itself, which is why "other.test" appears twice.
        EXPECT_TRUE(CVerifyUuid::GenerateRegionalCfgDomain(domains, c.root));
        EXPECT_EQ(domains, c.after);
    }
}

TEST_F(RegionDomainsTest, RegionListsAreTakenOnlyAsPlainDomains) {
    struct Case {
        std::string value;
        bool present;
        List after;
    };
    const List before{"keep.test"};
    std::string many;
    for (int i = 0; i < 33; ++i) {
        many += "d" + std::to_string(i) + ".test|";
    }
    const Case cases[] = {
        {"\"a.test|b-1.test:8080|10.0.0.1\"", true, {"a.test", "b-1.test:8080", "10.0.0.1"}},
        {"\"  \"", true, before},
        {"\"a.test\\ndisable_cert=1\"", true, before},
        {"\"a.test|x@evil.test\"", true, before},
        {"\"a.test| b.test\"", true, before},
        {"\"300.1.1.1\"", true, before},
        {"\"a.test:99999\"", true, before},
        {"\"2001:db8::1|[2001:db8::2]:8080|[::1]:443\"",
         true,
         {"2001:db8::1", "[2001:db8::2]:8080", "[::1]:443"}},
        {"\"[2001:db8::1]\"", true, before},
        {"\"[2001:db8::1]:0\"", true, before},
        {"\"[10.0.0.1]:80\"", true, before},
        {"\"[2001:db8::1]x\"", true, before},
        {"\"" + std::string(250, 'a') + ".test\"", true, before},
        {"\"" + many + "\"", true, before},
        {"42", false, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        rapidjson::Document result;
        const std::string text = "{\"tarvo_server_domain\":" + c.value + "}";
        result.Parse(text.c_str());
        ASSERT_FALSE(result.HasParseError());
        List out = before;
        EXPECT_EQ(CVerifyUuid::TryToGetRegionDomain(result, "tarvo_server_domain", out), c.present);
        EXPECT_EQ(out, c.after);
    }
}

TEST_F(RegionDomainsTest, DomainApplicationHandsOverListsAndDecidesTheReconnect) {
    m_domains->SetDefaultSrvDomain({"t1.test", "t2.test"}, {"h1.test"});
    CNetWorkConfig& config = *CSingleton<CNetWorkConfig>::GetInstance();
    struct Case {
        const char* name;
        List regionUpdate, regionServer;
        bool changed;
        std::string root, connected;
        int httpSets, tcpSets;
        bool reconnect;
    };
    // The rows run in order and build on each other, so they cannot be moved freely. The fifth
    // configures t3.test and t1.test; the sixth therefore sets nothing for t3.test but reconnects,
    // as t1.test is no longer listed; the seventh returns to t1.test and t2.test and sets once
    // more.
    const Case cases[] = {
        {"nothing changed: nothing happens", {}, {"x.test"}, false, "", "t1.test", 0, 0, false},
        {"the first application hands the HTTP domains over, even equal ones",
         {},
         {},
         true,
         "",
         "t1.test",
         1,
         0,
         false},
        {"later ones only when they differ", {}, {}, true, "", "t1.test", 0, 0, false},
        {"a region update list replaces them", {"r1.test"}, {}, false, "", "", 1, 0, false},
        {"a new TCP domain is configured and reconnects",
         {"r1.test"},
         {"t3.test", "t1.test"},
         false,
         "",
         "t1.test",
         0,
         1,
         true},
        {"configured already, but connected outside the region list",
         {"r1.test"},
         {"t3.test"},
         false,
         "",
         "t1.test",
         0,
         0,
         true},
        {"back to the configured TCP domains", {"r1.test"}, {}, false, "", "t1.test", 0, 1, true},
        {"a connected domain with the root domain",
         {"r1.test"},
         {},
         false,
         "eu.test",
         "t1.eu.test",
         0,
         0,
         false},
        {"a connected domain without the root domain",
         {"r1.test"},
         {},
         false,
         "eu.test",
         "t1.test",
         0,
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the counters start over; the configured domains and the region state carry on from
        // the row before.
        m_domains->httpSets = m_domains->tcpSets = 0;
        // The reconnect depends on this name: with a root domain of eu.test, being connected to
        // t1.eu.test is fine, while t1.test calls for a reconnect.
        config.SetCurrentConnectedTcpDomain(c.connected);
        List http{"h1.test"}, tcp{"t1.test", "t2.test"};
        bool reconnect = false;
        CVerifyUuid::ApplyDomains(http, tcp, c.regionUpdate, c.regionServer, c.changed, c.root,
                                  reconnect);
        EXPECT_EQ(m_domains->httpSets, c.httpSets);
        EXPECT_EQ(m_domains->tcpSets, c.tcpSets);
        EXPECT_EQ(reconnect, c.reconnect);
    }
    List current;
    m_domains->GetHttpSrvDomain(current, false);
    EXPECT_EQ(current, List{"r1.test"});
    // The HTTP list in force is also saved, joined in one line; the TCP lists used above leave no
    // line in the file.
    EXPECT_EQ(Cfg(), "update_srv_domain=r1.test\n");
}

TEST_F(RegionDomainsTest, ADomainFileWriteThatFailedIsTriedByTheNextAnswer) {
    m_domains->SetDefaultSrvDomain({"t1.test"}, {"h1.test"});
    // A directory in place of the file: it cannot be read, so nothing is written.
    std::filesystem::create_directories(CfgPath());
    const List region{"r1.test"};
    auto apply = [&] {
        List http{"h1.test"}, tcp{"t1.test"};
        bool reconnect = false;
        CVerifyUuid::ApplyDomains(http, tcp, region, {}, false, "", reconnect);
    };
    tarvo_test::LogCapture log;
    apply();
    EXPECT_TRUE(log.Has(2, "update domain fail")) << log.All();
    std::filesystem::remove(CfgPath());
    apply(); // the same list: the domain configuration holds it already
    EXPECT_EQ(Cfg(), "update_srv_domain=r1.test\n");
    EXPECT_EQ(m_domains->httpSets, 2);
    apply();
    EXPECT_EQ(m_domains->httpSets, 2) << "once written, the same list is not handed over again";
}

TEST_F(RegionDomainsTest, RootDomainFromTheMetadataService) {
    identity_test::MetaService meta;
    m_env.SetMetaHostPort(meta.hostPort());
    meta.Route("PUT /latest/api/token", 200, "tok");
    const char* const path = "GET /2016-01-01/global-config";
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool result;
        std::string root, remembered;
    };
    const Case cases[] = {
        {"announced", 200, "{\"tarvo\":{\"intranet-domain\":\" eu.test \"}}", true, "eu.test",
         "eu.test"},
        {"malformed: the last one stays", 200, "{\"tarvo\":[]}", false, "", "eu.test"},
        {"a domain of another type: refused", 200, "{\"tarvo\":{\"intranet-domain\":7}}", false, "",
         "eu.test"},
        {"not a plain host: refused", 200, "{\"tarvo\":{\"intranet-domain\":\"a.test\\nx=1\"}}",
         false, "", "eu.test"},
        {"unreachable: the last one is used", 500, "", false, "eu.test", "eu.test"},
        {"empty answer: forgotten", 200, "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meta.Route(path, c.status, c.body);
        std::string root;
        EXPECT_EQ(CVerifyUuid::RequestOrvRootDomainFromMetaServer(root, false), c.result);
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(CVerifyUuid::m_metaDomain, c.remembered);
    }
    EXPECT_GT(m_env.history().GetRequestMetaServerFailTime(), 0) << "the outcome is recorded";
}

TEST_F(RegionDomainsTest, OnlineConfigurationChangesTheCertificateSwitchAndCacheMode) {
    auto* online = new COnlineClientConf;
    // Installed before Init, which subscribes verify to its notices; the fixture does not manage
    // this singleton, so the test removes it at the end.
    CSingleton<COnlineClientConf>::SetInstanceForTest(online);
    CVerifyUuid verify;
    ASSERT_TRUE(verify.Init());
    struct Case {
        const char* name;
        uint64_t certSwitch, cacheMode;
        std::string after; // domaincfg.ini
        bool disableCert;
    };
    // The file carries over between rows. Switch 2 is binary 10, so bit 0 is clear and no file
    // appears; 3 is binary 11 and is written whole; 0 then rewrites the line that the second row
    // left.
    const Case cases[] = {
        {"bit 0 clear and no line: file untouched", 2, 0, "", false},
        {"bit 0 set: the whole word", 3, 1, "disable_cert=3\n", true},
        {"bit 0 clear: an existing line follows", 0, 2, "disable_cert=0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        online->SetValues(1.0, false, c.certSwitch, c.cacheMode);
        // Setting the values alone does not reach verify; the notice delivers them, so both calls
        // are needed.
        online->NotifyAll();
        EXPECT_EQ(std::filesystem::exists(CfgPath()), !c.after.empty());
        EXPECT_EQ(Cfg(), c.after);
        EXPECT_EQ(m_domains->IsDisableCert(), c.disableCert);
        // The cache mode is a bit mask: bit 0 forces the cache and bit 1 stops metadata requests.
        // Mode 1 sets only the first flag, and mode 2 must also clear it again.
        EXPECT_EQ(m_env.history().IsForceToUseCache(), (c.cacheMode & 1) != 0);
        EXPECT_EQ(m_env.history().IsNotRequestMetaServer(), (c.cacheMode & 2) != 0);
    }
    verify.Uninit();
    // A switch of 1 has bit 0 set and would write disable_cert=1 if verify were still subscribed,
    // so the unchanged 0 proves that the link is cut.
    online->SetValues(1.0, false, 1, 0);
    online->NotifyAll();
    EXPECT_EQ(Cfg(), "disable_cert=0\n") << "no notice after Uninit";
    CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr);
}

} // namespace
