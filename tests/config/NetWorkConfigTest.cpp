#include "config/NetWorkConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigTestFiles.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "olm/ToolUtil.h"
#include "support/DefaultKey.h"
#include "support/LogCapture.h"

namespace {

using tarvo_test::TempDir;
using Strings = std::vector<std::string>;

// Records what the configuration hands to the host's domain configuration.
class RecordingDomainConfig : public CGlobalDomainConfig {
  public:
    // Keeps copies of both lists, so a test can compare them after the parse has returned. The
    // counter tells one call with two lists from two separate calls.
    void SetDefaultSrvDomain(const Strings& tcp, const Strings& http) override {
        ++calls;
        lastTcp = tcp;
        lastHttp = http;
    }
    int calls = 0;
    Strings lastTcp, lastHttp;
};

class NetWorkConfigTest : public ::testing::Test {
  protected:
    // The file name is fixed, so a second call in the same test writes to the same path. Tests use
    // this to present a changed configuration to an object that has already parsed one.
    std::string WriteConfig(const std::string& text) {
        std::string path = dir.file("network_config");
        tarvo_test::WriteFile(path, text);
        return path;
    }

    // A new fixture is built for each test, so config starts from its defaults and dir from an
    // empty directory. Members are destroyed in reverse order, so the directory outlives the
    // configuration object that read from it.
    TempDir dir;
    CNetWorkConfig config;
};

TEST_F(NetWorkConfigTest, DefaultsBeforeAnyFileIsRead) {
    int32_t port = -1, loop = -1;
    EXPECT_TRUE(config.GetTcpSrvPort(port));
    EXPECT_TRUE(config.GetNetWorkLoopTime(loop));
    EXPECT_EQ(port, 80);
    EXPECT_EQ(loop, 100);
    EXPECT_FALSE(config.IsVerifyUuid());
    EXPECT_TRUE(config.IsUseNewMode());
    EXPECT_TRUE(config.IsEnableHttps());
    EXPECT_EQ(config.GetDefaultKey(), tarvo_test::kDefaultKey);
    EXPECT_EQ(config.GetMetaHost("tencent"), "metadata.tencentyun.com");

    Strings list{"untouched"};
    EXPECT_FALSE(config.GetTcpSrvDomainFromNetworkConfig(list));
    EXPECT_FALSE(config.GetHttpSrvDomainFromNetworkConfig(list));
    EXPECT_EQ(list, Strings{"untouched"});
}

TEST_F(NetWorkConfigTest, UnusablePathChangesNothing) {
    // Three different failures: an empty path, a name that does not exist, and a directory in
    // place of a file.
    for (const std::string& path : {std::string(), dir.file("missing"), dir.path()}) {
        EXPECT_FALSE(config.ParseNetWorkConfig(path)) << path;
    }
    // These two flags are the telling ones: a file that is read but lacks their keys turns both
    // off, so finding them still on shows that a failed read applied nothing.
    EXPECT_TRUE(config.IsUseNewMode());
    EXPECT_TRUE(config.IsEnableHttps());
}

TEST_F(NetWorkConfigTest, FileValuesReplaceDefaults) {
    // new_mode and https_enable are left out on purpose, to show what their absence does in a file
    // that is read. The value yes must count as true and appears as 1 in the logged summary.
    std::string path = WriteConfig("t_srv_domain=a.example.com|b.example.com|c.example.com\n"
                                   "h_srv_domain=api.example.com|upd.example.com\n"
                                   "t_srv_port=8443\n"
                                   "network_loop_time=50\n"
                                   "verify_uuid=yes\n"
                                   "update_host_prefix=upd.\n");
    tarvo_test::LogCapture log;
    ASSERT_TRUE(config.ParseNetWorkConfig(path));
    EXPECT_TRUE(log.Has(4,
                        "t_srv_domain a.example.com|b.example.com|c.example.com, h_srv_domain "
                        "api.example.com|upd.example.com, t_srv_port 8443, network_loop_time 50, "
                        "verify_uuid 1, new_mode 0, https_enable 0"))
        << log.All();

    int32_t port = 0, loop = 0;
    config.GetTcpSrvPort(port);
    config.GetNetWorkLoopTime(loop);
    EXPECT_EQ(port, 8443);
    EXPECT_EQ(loop, 50);
    EXPECT_TRUE(config.IsVerifyUuid());
    EXPECT_FALSE(config.IsUseNewMode()) << "a read file without new_mode turns it off";
    EXPECT_FALSE(config.IsEnableHttps());
    // The root domain is derived, not configured. Of the two h_srv_domain entries only
    // upd.example.com begins with the prefix upd., and removing that prefix leaves example.com.
    EXPECT_EQ(config.GetDefaultOrvRootDomain(), "example.com");

    Strings tcp, http;
    EXPECT_TRUE(config.GetTcpSrvDomainFromNetworkConfig(tcp));
    EXPECT_TRUE(config.GetHttpSrvDomainFromNetworkConfig(http));
    EXPECT_EQ(tcp, (Strings{"a.example.com", "b.example.com", "c.example.com"}));
    EXPECT_EQ(http, (Strings{"api.example.com", "upd.example.com"}));
    EXPECT_EQ(config.GetConfigFilePath(), path);
}

TEST_F(NetWorkConfigTest, BadPortAndLoopTimeKeepPreviousValues) {
    ASSERT_TRUE(config.ParseNetWorkConfig(WriteConfig("t_srv_port=8443\nnetwork_loop_time=50\n")));
    // 70000 is above the highest port, 65535, and -1 is no usable wait time. The parse still
    // succeeds, and each bad value leaves the one from the first file in place: 8443 and 50, not
    // the defaults 80 and 100.
    ASSERT_TRUE(config.ParseNetWorkConfig(WriteConfig("t_srv_port=70000\nnetwork_loop_time=-1\n")));
    int32_t port = 0, loop = 0;
    config.GetTcpSrvPort(port);
    config.GetNetWorkLoopTime(loop);
    EXPECT_EQ(port, 8443);
    EXPECT_EQ(loop, 50);
}

TEST_F(NetWorkConfigTest, RootDomainKeptWhenNoEntryMatches) {
    ASSERT_TRUE(config.ParseNetWorkConfig(
        WriteConfig("h_srv_domain=upd.example.com\nupdate_host_prefix=upd.\n")));
    // The prefix is set but api.other.com does not begin with it, so nothing new can be derived
    // and the domain found in the first file stays.
    ASSERT_TRUE(config.ParseNetWorkConfig(
        WriteConfig("h_srv_domain=api.other.com\nupdate_host_prefix=upd.\n")));
    EXPECT_EQ(config.GetDefaultOrvRootDomain(), "example.com");
}

TEST_F(NetWorkConfigTest, DomainListsGoToTheHostDomainConfiguration) {
    auto* domains = new RecordingDomainConfig;
    // Installed before the parse, because the lists are handed over while the file is being
    // parsed.
    CSingleton<CGlobalDomainConfig>::SetInstanceForTest(domains);
    ASSERT_TRUE(config.ParseNetWorkConfig(WriteConfig("t_srv_domain=t1|t2\n")));
    // One parse makes one call carrying both lists. The file has no h_srv_domain, so the HTTP list
    // arrives empty instead of the call being left out.
    EXPECT_EQ(domains->calls, 1);
    EXPECT_EQ(domains->lastTcp, (Strings{"t1", "t2"}));
    EXPECT_TRUE(domains->lastHttp.empty());
    CSingleton<CGlobalDomainConfig>::SetInstanceForTest(nullptr);

    // Without the host service the file is still read.
    EXPECT_TRUE(config.ParseNetWorkConfig(WriteConfig("t_srv_domain=t3\n")));
}

TEST_F(NetWorkConfigTest, IdentityIpAndUuidAreMirroredIntoTheHostConfig) {
    // Unlike the domain list getters, these two clear the caller's string when they return false,
    // so an old value cannot be mistaken for a current one.
    std::string ip = "stale", uuid = "stale";
    EXPECT_FALSE(config.GetIdentityIp(ip));
    EXPECT_FALSE(config.GetMachineUuid(uuid));
    EXPECT_EQ(ip, "");
    EXPECT_EQ(uuid, "");

    config.SetIdentityIp("10.0.0.7"); // no host config: stored only
    EXPECT_TRUE(config.GetIdentityIp(ip));
    EXPECT_EQ(ip, "10.0.0.7");

    auto* host = new CConfig;
    CSingleton<CConfig>::SetInstanceForTest(host);
    config.SetIdentityIp("10.0.0.8");
    config.SetMachineUuid("uuid-1");
    std::string hostIp;
    EXPECT_TRUE(host->GetIdentityIp(hostIp));
    EXPECT_EQ(hostIp, "10.0.0.8");
    EXPECT_EQ(host->GetMachineUuid(), "uuid-1");
    // An empty string acts as unset: the getter reports false again, and the empty value is still
    // passed on, so the host does not keep uuid-1.
    config.SetMachineUuid("");
    EXPECT_FALSE(config.GetMachineUuid(uuid));
    EXPECT_EQ(host->GetMachineUuid(), "");
    CSingleton<CConfig>::SetInstanceForTest(nullptr);
}

TEST_F(NetWorkConfigTest, SettingComparisonsWithEmptySettingsMatchNothing) {
    // An empty marker is contained in every string and an empty host equals an empty argument, so
    // plain comparisons would match here. Unset settings have to be ruled out first.
    EXPECT_FALSE(config.IsCdnDomain("anything.example.com"));
    EXPECT_FALSE(config.IsUpdate2Host(""));
    EXPECT_FALSE(config.IsUpdate2Host("upd2.example.com"));

    ASSERT_TRUE(config.ParseNetWorkConfig(
        WriteConfig("cdn_marker=.cdn.\nupdate2_host=upd2.example.com\n")));
    // The CDN marker may stand anywhere in the domain, while the update host must equal the whole
    // name, including case. A longer name that merely begins with the host does not match.
    EXPECT_TRUE(config.IsCdnDomain("x.cdn.example.com"));
    EXPECT_FALSE(config.IsCdnDomain("x.example.com"));
    EXPECT_TRUE(config.IsUpdate2Host("upd2.example.com"));
    EXPECT_FALSE(config.IsUpdate2Host("UPD2.example.com"));
    EXPECT_FALSE(config.IsUpdate2Host("upd2.example.com.evil"));
}

TEST_F(NetWorkConfigTest, ServerPublicKeyPathIsAnchoredAtTheApplicationDirectory) {
    const std::string savedAppDir = olm::CToolUtil::GetApplicationDirPath();
    olm::CToolUtil::SetApplicationDirPath("/opt/agent");
    // Without a configured key the path is built from the application directory. The absolute path
    // set below is returned as written, with no directory put in front.
    EXPECT_EQ(config.GetServerPublicKeyPath(), "/opt/agent/conf/server_public.pem");
    ASSERT_TRUE(config.ParseNetWorkConfig(WriteConfig("server_public_key=/etc/k.pem\n")));
    EXPECT_EQ(config.GetServerPublicKeyPath(), "/etc/k.pem");
    olm::CToolUtil::SetApplicationDirPath(savedAppDir);
}

TEST_F(NetWorkConfigTest, KeyValueIsNeverLogged) {
    tarvo_test::LogCapture log;
    const std::string key = "SECRETKEYSECRETKEY";
    ASSERT_TRUE(config.ParseNetWorkConfig(WriteConfig("default_key=" + key + "\n")));
    EXPECT_EQ(config.GetDefaultKey(), key);
    std::string all = log.All();
    // Finding the setting's name proves that a message about the key was captured, so the search
    // for its value below cannot pass merely because the log is empty.
    EXPECT_NE(all.find("default_key"), std::string::npos) << "the short key is reported";
    EXPECT_EQ(all.find(key), std::string::npos) << all;
}

TEST_F(NetWorkConfigTest, SetEnableHttpsRewritesOnlyItsLine) {
    std::string path = WriteConfig("t_srv_domain=a|b\n"
                                   "https_enable=1\n"
                                   "# keep me\n"
                                   "https_enable_extra=1\n"
                                   "new_mode=1\n");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(config.ParseNetWorkConfig(path));
    ASSERT_TRUE(config.IsEnableHttps());

    // The old https_enable line is dropped and a new one is added at the end, without a final
    // newline. https_enable_extra shares the beginning of the name and must survive, so the key
    // has to be matched whole.
    EXPECT_TRUE(config.SetEnableHttps(false));
    EXPECT_FALSE(config.IsEnableHttps());
    EXPECT_EQ(tarvo_test::ReadFile(path), "t_srv_domain=a|b\n"
                                          "# keep me\n"
                                          "https_enable_extra=1\n"
                                          "new_mode=1\n"
                                          "https_enable=0");
    // 0640 was set before the rewrite, so the file that results must carry the earlier permissions
    // rather than fresh default ones.
    EXPECT_EQ(config_test::FileMode(path), 0640u);
    EXPECT_EQ(config_test::CountOtherEntries(dir.path(), "network_config"), 0)
        << "no temporary file is left behind";

    // A second object sees only what is on disk, which shows that the rewritten text, with its
    // unterminated last line, parses again.
    CNetWorkConfig reread;
    ASSERT_TRUE(reread.ParseNetWorkConfig(path));
    EXPECT_FALSE(reread.IsEnableHttps());
    EXPECT_TRUE(reread.IsUseNewMode());
}

TEST_F(NetWorkConfigTest, SetEnableHttpsWithoutAReadableFileWritesNothing) {
    // No file read yet and none at the default place: the flag alone changes.
    const std::string savedAppDir = olm::CToolUtil::GetApplicationDirPath();
    // Points the default location into the empty temporary directory, so no real configuration can
    // be found or changed.
    olm::CToolUtil::SetApplicationDirPath(dir.path());
    EXPECT_TRUE(config.SetEnableHttps(false));
    EXPECT_FALSE(config.IsEnableHttps());
    EXPECT_FALSE(config_test::Exists(dir.file("conf/network_config")));
    olm::CToolUtil::SetApplicationDirPath(savedAppDir);
}

TEST_F(NetWorkConfigTest, OversizedFileIsNeitherReadNorOverwritten) {
    std::string path = WriteConfig("https_enable=1\n");
    ASSERT_TRUE(config.ParseNetWorkConfig(path));
    // Grows (sparsely) beyond the 100 MiB read limit.
    const off_t tooLarge = 0x6400000 + 1;
    // truncate extends the file with zero bytes and leaves its first line intact. The size is
    // 104857600 + 1, a single byte over the limit.
    ASSERT_EQ(::truncate(path.c_str(), tooLarge), 0);

    tarvo_test::LogCapture log;
    EXPECT_FALSE(config.ParseNetWorkConfig(path));
    EXPECT_TRUE(log.Has(2, "readConfig NetWorkConfigFilePath Fail")) << log.All();

    EXPECT_TRUE(config.SetEnableHttps(false));
    // The first 15 bytes are the original line with its newline. Together with the unchanged size
    // they show that the switch to 0 was not written, although the call returned true.
    EXPECT_EQ(tarvo_test::ReadFile(path).substr(0, 15), "https_enable=1\n");
    EXPECT_EQ(static_cast<off_t>(std::filesystem::file_size(path)), tooLarge);
}

// Run under TSan this flags any value read or written outside its lock.
TEST_F(NetWorkConfigTest, ConcurrentReadersAndWriters) {
    std::string path = WriteConfig("t_srv_domain=a|b\nh_srv_domain=c\n");
    // Atomic, so that the flag ending the threads is not itself a data race.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            config.ParseNetWorkConfig(path);
            config.SetCurrentConnectedTcpDomain("d" + std::to_string(i));
        }
        // Set only after all 200 rounds. The other three threads loop until they see it, so the
        // first thread decides how long the test runs.
        stop = true;
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            config.SetIdentityIp("10.0.0." + std::to_string(i % 250));
            config.SetMachineUuid("u" + std::to_string(i));
        }
    });
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (!stop) {
                // Outputs are local to each pass, so the configuration object is the only data the
                // readers share with the writers. The values are not checked, since they depend on
                // timing.
                Strings list;
                std::string text;
                int32_t value = 0;
                config.GetTcpSrvDomainFromNetworkConfig(list);
                config.GetHttpSrvDomainFromNetworkConfig(list);
                config.GetCurrentConnectedTcpDomain();
                config.GetDefaultKey();
                config.GetMetaHost("aws");
                config.GetIdentityIp(text);
                config.GetMachineUuid(text);
                config.GetTcpSrvPort(value);
                config.IsUseNewMode();
            }
        });
    }
    // The threads use locals of this test by reference, so they must finish before it returns.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Only the first thread sets this value, and its last round has i = 199, so the result is the
    // same however the threads interleave.
    EXPECT_EQ(config.GetCurrentConnectedTcpDomain(), "d199");
}

TEST_F(NetWorkConfigTest, UnreadableFileSaysWhy) {
    tarvo_test::LogCapture log;
    EXPECT_FALSE(config.ParseNetWorkConfig(dir.file("absent")));
    EXPECT_TRUE(log.Has(2, "absent: No such file or directory")) << log.All();
    EXPECT_FALSE(config.ParseNetWorkConfig(dir.path()));
    EXPECT_TRUE(log.Has(2, ": not a regular file")) << log.All();
    if (::geteuid() != 0) { // root reads any file
        const std::string path = WriteConfig("t_srv_port=1\n");
        // Mode 0 takes read permission from the owner too, so opening fails although the file
        // exists and is a regular file.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        EXPECT_FALSE(config.ParseNetWorkConfig(path));
        EXPECT_TRUE(log.Has(2, "Permission denied")) << log.All();
    }
}

TEST_F(NetWorkConfigTest, MistakesAreLoggedAsWarnings) {
    tarvo_test::LogCapture log;
    // One misspelled key and one value that is not a number. Neither makes the parse fail; both
    // are reported at level 3, while the unreadable files above are reported at level 2.
    ASSERT_TRUE(config.ParseNetWorkConfig(WriteConfig("t_srv_prot=1\nt_srv_port=abc\n")));
    EXPECT_TRUE(log.Has(3, "unknown key \"t_srv_prot\", did you mean \"t_srv_port\"?"))
        << log.All();
    EXPECT_TRUE(log.Has(3, "t_srv_port \"abc\" is not a number, using the default 80"));
}

} // namespace
