/*
 * Drives the history cache against a real file in a temporary directory and checks both what its
 * getters return and what reaches the disk. The cache reads the file in its constructor, keeps
 * learned values in memory and writes them out when a later setter saves, so many tests build a
 * cache, call setters and then parse the file again. Time comes from a manual clock, which makes
 * the stored seconds predictable. Tests that report update2 results first install a network config
 * singleton, because the cache compares the host with that config, and clear it at the end.
 */
#include "config/HistoryInfoCache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigTestFiles.h"
#include "config/HistoryInfoParser.h"
#include "config/NetWorkConfig.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

namespace {

using tarvo_test::TempDir;

class HistoryInfoCacheTest : public ::testing::Test {
  protected:
    std::string CachePath() const { return dir.file("info_cache.json"); }

    // What the file on disk holds now.
    stHistoryInfo OnDisk() const {
        stHistoryInfo info;
        // EXPECT is used because an ASSERT cannot return from a function that yields a value; a
        // failed parse is reported and the test goes on with default values.
        EXPECT_TRUE(CHistoryInfoParser::Parse(tarvo_test::ReadFile(CachePath()), info));
        return info;
    }

    void WriteCache(const std::string& text) { tarvo_test::WriteFile(CachePath(), text); }

    TempDir dir;
    tarvo_test::ManualClock clock;
    // Declared after the clock it refers to: members are built in order and destroyed in reverse,
    // so the clock outlives its installation.
    tarvo_test::ScopedClock installClock{clock};
};

TEST_F(HistoryInfoCacheTest, NoFileStartsEmpty) {
    tarvo_test::LogCapture log;
    CHistoryInfoCache cache(CachePath());
    EXPECT_TRUE(log.Has(4, "there is no cache")) << log.All();

    // The marker text shows that a failed lookup leaves both output strings alone instead of
    // clearing them.
    std::string domain = "untouched", address = "untouched";
    EXPECT_FALSE(cache.GetTcpDomain(domain, address));
    EXPECT_EQ(domain, "untouched");
    EXPECT_TRUE(cache.IsFirstLogin());
    EXPECT_FALSE(cache.IsForceToUseCache());
    EXPECT_FALSE(cache.IsNotRequestMetaServer());
    EXPECT_EQ(cache.GetUuidRequestFailTimeWithUpdate2(), 0);
    EXPECT_EQ(cache.GetUuidRequestSuccessTimeWithUpdate2(), 0);
    EXPECT_EQ(cache.GetRequestMetaServerFailTime(), 0);
    EXPECT_EQ(cache.GetRequestMetaServerSuccessTime(), 0);
    EXPECT_FALSE(config_test::Exists(CachePath())) << "reading creates nothing";
}

TEST_F(HistoryInfoCacheTest, LearnedValuesSurviveARestart) {
    {
        // The inner scope ends this cache before the second one is built, so what the second one
        // knows can only have come from the file.
        CHistoryInfoCache cache(CachePath());
        cache.CacheTcpDomain("t.example.com", "192.0.2.10");
        cache.CacheHttpGetDomain("get.example.com");
        cache.CacheHttpPostDomain("post.example.com");
        cache.CacheInstanceId("i-0abc");
        EXPECT_FALSE(config_test::Exists(CachePath())) << "caching alone does not save";
        cache.SetRequestMetaServerResultTime(true);
        // The clock counts milliseconds while the cache stores seconds, so 5000 here puts the
        // failure time exactly 5 after the success time.
        clock.Advance(5000);
        cache.SetRequestMetaServerResultTime(false);
        // Returns true once the file has been written; the save carries the domains and the
        // instance id cached earlier.
        EXPECT_TRUE(cache.SetFirstLoginFlag());
    }
    EXPECT_EQ(config_test::FileMode(CachePath()), 0600u);
    // A leftover entry here would be a temporary file that the save did not remove.
    EXPECT_EQ(config_test::CountOtherEntries(dir.path(), "info_cache.json"), 0);

    CHistoryInfoCache restarted(CachePath());
    EXPECT_TRUE(restarted.IsFirstLogin()) << "the first-login flag is not persisted";
    std::string domain, address;
    ASSERT_TRUE(restarted.GetTcpDomain(domain, address));
    EXPECT_EQ(domain, "t.example.com");
    EXPECT_EQ(address, "192.0.2.10");
    EXPECT_EQ(restarted.GetHttpGetDomain(), "get.example.com");
    EXPECT_EQ(restarted.GetHttpPostDomain(), "post.example.com");
    EXPECT_EQ(restarted.GetInstanceId(), "i-0abc");
    const int64_t start = tarvo_test::ManualClock::kDefaultWallMs / 1000;
    EXPECT_EQ(restarted.GetRequestMetaServerSuccessTime(), start);
    EXPECT_EQ(restarted.GetRequestMetaServerFailTime(), start + 5);
}

TEST_F(HistoryInfoCacheTest, AfterFirstLoginOnlyTheTcpServerIsServed) {
    CHistoryInfoCache cache(CachePath());
    cache.CacheTcpDomain("t.example.com", "192.0.2.10");
    cache.CacheHttpGetDomain("get.example.com");
    cache.CacheHttpPostDomain("post.example.com");
    cache.CacheInstanceId("i-0abc");
    // The call ends the first-login phase, so IsFirstLogin turns false from here on.
    cache.SetFirstLoginFlag();

    EXPECT_FALSE(cache.IsFirstLogin());
    // These getters answer with an empty string after first login although the values are still
    // held, so an empty result does not mean that nothing was cached.
    EXPECT_EQ(cache.GetHttpGetDomain(), "");
    EXPECT_EQ(cache.GetHttpPostDomain(), "");
    EXPECT_EQ(cache.GetInstanceId(), "");
    std::string domain, address;
    EXPECT_TRUE(cache.GetTcpDomain(domain, address));
    EXPECT_EQ(OnDisk().instance_id, "i-0abc") << "still cached and written";
}

TEST_F(HistoryInfoCacheTest, TcpDomainNeedsBothValues) {
    CHistoryInfoCache cache(CachePath());
    std::string domain = "untouched", address = "untouched";
    // A domain without an address, or the reverse, is no usable server. The second call does not
    // combine its address with the domain from the first, so the pair is taken as a whole.
    cache.CacheTcpDomain("t.example.com", "");
    EXPECT_FALSE(cache.GetTcpDomain(domain, address));
    cache.CacheTcpDomain("", "192.0.2.10");
    EXPECT_FALSE(cache.GetTcpDomain(domain, address));
    EXPECT_EQ(domain, "untouched");
    EXPECT_EQ(address, "untouched");
}

TEST_F(HistoryInfoCacheTest, CacheModeBitsAndSavingOnlyOnChange) {
    // The mode is a set of bits: 3 turns on both answers, while 1 further down leaves only the
    // forced use of the cache.
    WriteCache("{\"cache_mode\": 3}");
    CHistoryInfoCache cache(CachePath());
    EXPECT_TRUE(cache.IsForceToUseCache());
    EXPECT_TRUE(cache.IsNotRequestMetaServer());

    // The file is changed behind the cache's back, so the marker survives only as long as the
    // cache does not write.
    tarvo_test::WriteFile(CachePath(), "{\"cache_mode\": 3, \"tcp_ip\": \"marker\"}");
    cache.SetForceToUseCacheFlag(3);
    EXPECT_EQ(OnDisk().tcp_ip, "marker") << "an equal mode writes nothing";

    // A different mode saves the whole in-memory state. The cache loaded its values before the
    // marker was put in the file, so tcp_ip goes back to empty.
    cache.SetForceToUseCacheFlag(1);
    EXPECT_TRUE(cache.IsForceToUseCache());
    EXPECT_FALSE(cache.IsNotRequestMetaServer());
    EXPECT_EQ(OnDisk().cache_mode, 1);
    EXPECT_EQ(OnDisk().tcp_ip, "");
}

TEST_F(HistoryInfoCacheTest, Update2ResultsCountOnlyForTheUpdate2Host) {
    auto* config = new CNetWorkConfig;
    // The config must be in place before results are reported, since the cache takes the update2
    // host from this singleton.
    CSingleton<CNetWorkConfig>::SetInstanceForTest(config);
    tarvo_test::WriteFile(dir.file("network_config"), "update2_host=upd2.example.com\n");
    ASSERT_TRUE(config->ParseNetWorkConfig(dir.file("network_config")));

    CHistoryInfoCache cache(CachePath());
    // The host has to match exactly: another letter case, a trailing dot, an empty name and a near
    // miss are all turned away, and none of them causes a save.
    for (const char* other : {"UPD2.example.com", "upd2.example.com.", "", "upd.example.com"}) {
        cache.CheckAndSetUuidRequestResultWithUpdate2(other, true);
    }
    EXPECT_EQ(cache.GetUuidRequestSuccessTimeWithUpdate2(), 0);
    EXPECT_FALSE(config_test::Exists(CachePath())) << "nothing written";

    const int64_t now = tarvo_test::ManualClock::kDefaultWallMs / 1000;
    cache.CheckAndSetUuidRequestResultWithUpdate2("upd2.example.com", true);
    // 2000 ms later, so the failure is stored as now + 2 while the earlier success time stays.
    clock.Advance(2000);
    cache.CheckAndSetUuidRequestResultWithUpdate2("upd2.example.com", false);
    EXPECT_EQ(cache.GetUuidRequestSuccessTimeWithUpdate2(), now);
    EXPECT_EQ(cache.GetUuidRequestFailTimeWithUpdate2(), now + 2);
    EXPECT_EQ(OnDisk().fail_time_with_update2, now + 2);
    CSingleton<CNetWorkConfig>::SetInstanceForTest(nullptr);
}

TEST_F(HistoryInfoCacheTest, Update2ResultsIgnoredWithoutAnUpdate2Host) {
    CSingleton<CNetWorkConfig>::SetInstanceForTest(new CNetWorkConfig);
    CHistoryInfoCache cache(CachePath());
    // An empty host must not count as a match when no update2 host is configured.
    cache.CheckAndSetUuidRequestResultWithUpdate2("", true);
    EXPECT_EQ(cache.GetUuidRequestSuccessTimeWithUpdate2(), 0);
    CSingleton<CNetWorkConfig>::SetInstanceForTest(nullptr);
}

// An unreadable file is kept until the module has learned something to store.
TEST_F(HistoryInfoCacheTest, UnreadableFileIsKeptUntilSomethingNewIsLearned) {
    // This is well-formed JSON of about 11 KB, so it is refused for its length and not for its
    // syntax.
    const std::string oversized = "{\"tcp_ip\": \"" + std::string(11000, 'x') + "\"}";
    const char* texts[] = {"not json at all", "[\"an\", \"array\"]", oversized.c_str()};
    for (const char* text : texts) {
        WriteCache(text);
        tarvo_test::LogCapture log;
        CHistoryInfoCache cache(CachePath());
        EXPECT_TRUE(log.Has(3, "unreadable")) << log.All();
        EXPECT_TRUE(cache.IsFirstLogin());
        std::string domain, address;
        EXPECT_FALSE(cache.GetTcpDomain(domain, address));

        // Nothing has been learned yet, so the flag call reports that no save took place, and mode
        // 0 equals the mode already held. Either one writing would destroy the old file's content.
        EXPECT_FALSE(cache.SetFirstLoginFlag());
        cache.SetForceToUseCacheFlag(0);
        EXPECT_EQ(tarvo_test::ReadFile(CachePath()), text);

        // Once there is a real value to store, the next save may replace the unreadable file.
        cache.CacheTcpDomain("t.example.com", "192.0.2.10");
        EXPECT_TRUE(cache.SetFirstLoginFlag());
        EXPECT_EQ(OnDisk().tcp_ip, "192.0.2.10");
    }
}

TEST_F(HistoryInfoCacheTest, WronglyTypedMembersAreLoggedOnce) {
    // Two members are bad in different ways, one by type and one by being negative, and both names
    // must appear in a single record, joined by a comma. The valid tcp_domain is not enough for a
    // lookup by itself.
    WriteCache("{\"tcp_domain\": \"t\", \"tcp_ip\": 17, \"meta_server_fail_time\": -5}");
    tarvo_test::LogCapture log;
    CHistoryInfoCache cache(CachePath());
    EXPECT_TRUE(log.Has(3, "tcp_ip,meta_server_fail_time")) << log.All();
    std::string domain, address;
    EXPECT_FALSE(cache.GetTcpDomain(domain, address)) << "tcp_ip of 17 reads as empty";
    EXPECT_EQ(cache.GetRequestMetaServerFailTime(), 0);
}

TEST_F(HistoryInfoCacheTest, EmptyFileIsReplacedByTheNextSave) {
    WriteCache("");
    CHistoryInfoCache cache(CachePath());
    // Unlike unreadable text, an empty file holds nothing worth keeping, so the first save
    // succeeds even though no value was learned.
    EXPECT_TRUE(cache.SetFirstLoginFlag());
    EXPECT_EQ(OnDisk().cache_mode, 0);
}

// Run under TSan this flags any member or file access outside the lock.
TEST_F(HistoryInfoCacheTest, ConcurrentUseFromSeveralThreads) {
    // Installed before the threads start and cleared after they are joined, because one of them
    // reports update2 results that consult it.
    CSingleton<CNetWorkConfig>::SetInstanceForTest(new CNetWorkConfig);
    CHistoryInfoCache cache(CachePath());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            cache.CacheTcpDomain("t" + std::to_string(i), "192.0.2." + std::to_string(i));
            cache.SetFirstLoginFlag();
        }
        // Set after the last save, so the other two threads keep overlapping with this one for its
        // whole run.
        stop = true;
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            cache.CacheInstanceId("i-" + std::to_string(i));
            cache.CacheHttpPostDomain("p" + std::to_string(i));
            // Cycles through modes 0 to 3, so the mode keeps changing and saves from this thread
            // compete with those of the first.
            cache.SetForceToUseCacheFlag(i % 4);
            cache.SetRequestMetaServerResultTime(i % 2 == 0);
            cache.CheckAndSetUuidRequestResultWithUpdate2("upd2", true);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            std::string domain, address;
            cache.GetTcpDomain(domain, address);
            cache.GetInstanceId();
            cache.GetHttpPostDomain();
            cache.IsForceToUseCache();
            cache.GetRequestMetaServerFailTime();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The first thread's last save wrote t99, and any later save by the second thread writes the
    // shared state, which still holds t99.
    EXPECT_EQ(OnDisk().tcp_domain, "t99");
    CSingleton<CNetWorkConfig>::SetInstanceForTest(nullptr);
}

} // namespace
