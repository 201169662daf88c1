/*
 * Checks how facts about the host are gathered and how they steer the login. An accepted dmidecode
 * supplies the BIOS uuid and the manufacturer; on a zvm the uuid may give way to a serial number
 * from the metadata service, and times in the history file decide about cached domains and the
 * retry without a token. Environment provides the installation, history and counters, while
 * MetaService records requests on loopback so that their order can be compared.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/IdentityTestEnvironment.h"
#include "identity/VerifyUuid.h"
#include "support/LogCapture.h"

namespace {

using identity_test::DmiFacts;
using identity_test::Environment;
using identity_test::MetaService;

const char* const kBiosUuid = "4C4C4544-0042-3510-8052-B4C04F333232";
// The manual clock counts in milliseconds and the history in seconds, hence the division.
constexpr int64_t kNow = tarvo_test::ManualClock::kDefaultWallMs / 1000;

// Uses lstat so that a link is described itself instead of its target. A missing path gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Builds the history text for either time rule; the two rules read different key pairs.
std::string HistoryWithTimes(const char* failKey, int64_t fail, const char* successKey,
                             int64_t success) {
    return std::string("{\"") + failKey + "\": " + std::to_string(fail) + ", \"" + successKey +
           "\": " + std::to_string(success) + "}";
}

TEST(HostFactsTest, DmidecodeIsTrustedOnlyAsAPrivateFileWithAKnownDigest) {
    Environment env;
    const DmiFacts facts = {{"system-uuid", kBiosUuid}};
    tarvo_test::LogCapture log;
    EXPECT_EQ(CVerifyUuid::GetAndCheckDmidecode(), "");
    EXPECT_TRUE(log.Has(3, "no dmidecode:" + env.dmidecodePath()));

    env.InstallDmidecode(facts);
    EXPECT_EQ(CVerifyUuid::GetAndCheckDmidecode(), env.dmidecodePath());
    EXPECT_EQ(ModeOf(env.dmidecodePath()), 0700u); // owner's execute bit added
    std::string uuid;
    EXPECT_TRUE(CVerifyUuid::GetBiosUuid(uuid));
    EXPECT_EQ(uuid, kBiosUuid);

    // Writable by group or others: someone else could swap what is run.
    for (mode_t mode : {0720, 0702}) {
        ::chmod(env.dmidecodePath().c_str(), mode);
        // 0720 sets only the group's write bit and 0702 only that of others, so each bit must be
        // enough for a refusal.
        EXPECT_EQ(CVerifyUuid::GetAndCheckDmidecode(), "") << std::oct << mode;
    }
    ::chmod(env.dmidecodePath().c_str(), 0700);

    // A link to the trusted tool is refused: the file hashed must be the one run.
    const std::string real = env.appDir() + "/dmidecode.real";
    ASSERT_EQ(::rename(env.dmidecodePath().c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), env.dmidecodePath().c_str()), 0);
    // The mode is back to 0700 and the content is unchanged, which leaves the link as the only
    // reason for the refusal.
    EXPECT_EQ(CVerifyUuid::GetAndCheckDmidecode(), "");
    ::unlink(env.dmidecodePath().c_str());

    // An unknown digest: refused and named in the log.
    env.InstallDmidecode(facts, /*trusted=*/false);
    const std::string digest = olm::CAlgorithmUtil::toHex(
        olm::CAlgorithmUtil::GetBufferMD5(tarvo_test::ReadFile(env.dmidecodePath())));
    EXPECT_EQ(CVerifyUuid::GetAndCheckDmidecode(), "");
    EXPECT_TRUE(log.Has(3, "dmidecode md5 invalid:" + digest));
    // A refused tool is not run, so there is no uuid and no manufacturer to recognise; the zvm
    // answer falls back to false.
    EXPECT_FALSE(CVerifyUuid::GetBiosUuid(uuid));
    EXPECT_FALSE(CVerifyUuid::IsZvm());
}

TEST(HostFactsTest, ZvmFromManufacturerOrVendorInAnyCase) {
    Environment env;
    env.InstallDmidecode({{"system-manufacturer", "OrVaNtA Cloud"}});
    EXPECT_TRUE(CVerifyUuid::IsZvm());
    env.InstallDmidecode({{"system-manufacturer", "Other"}});
    EXPECT_FALSE(CVerifyUuid::IsZvm());
    // The manufacturer is still "Other", so only the vendor can turn the answer to true.
    env.uuid().vendor = "ORVANTA";
    EXPECT_TRUE(CVerifyUuid::IsZvm());
    std::string text = "X-Orvanta-Y";
    EXPECT_TRUE(IsContainOrvSign(text));
    // The check lower-cases its argument in place, so a caller that needs the original spelling
    // must keep a copy.
    EXPECT_EQ(text, "x-orvanta-y");
}

// Both time rules as one table: the cache rule holds exactly when the retry rule,
// on the same pair of times, says no.
TEST(HostFactsTest, TimeRulesAtTheirBoundaries) {
    // A failure counts while it is less than 46800 s (13 h) old, and a success outweighs it up to
    // and including 259200 s (3 days). So a failure 10 s ago gives false with a success 259200 s
    // ago, but true with one 259201 s ago.
    const struct {
        const char* name;
        int64_t failAgo;    // seconds before now; -1: never (0)
        int64_t successAgo; // same
        bool recentFailure;
    } cases[] = {
        {"never failed", -1, -1, false},
        {"failed 46799 s ago, never succeeded", 46799, -1, true},
        {"failed 46800 s ago", 46800, -1, false},
        {"failed now", 0, -1, true},
        {"success 259200 s ago still recent", 10, 259200, false},
        {"success 259201 s ago is old", 10, 259201, true},
        {"failure in the future counts as never", -100, -1, false},
        {"success in the future counts as never", 10, -100, true},
    };
    Environment env;
    env.SetExtraSettings("update2_host=u2.example\n");
    for (const auto& c : cases) {
        // Only -1 stands for "never" and becomes 0. Other negative values lie in the future: -100
        // gives kNow + 100.
        auto at = [](int64_t ago) { return ago == -1 ? 0 : kNow - ago; };
        EXPECT_EQ(IsRecentFailureWithoutRecentSuccess(kNow, at(c.failAgo), at(c.successAgo)),
                  c.recentFailure)
            << c.name;

        env.WriteHistory(HistoryWithTimes("fail_time_with_update2", at(c.failAgo),
                                          "success_time_with_update2", at(c.successAgo)));
        // The uuid has no "inet-" prefix and the domain is empty, so the other cache rules stay
        // out of the way and the times alone decide.
        EXPECT_EQ(CVerifyUuid::IsRequestWithCache("plain-uuid", "", {}, false), c.recentFailure)
            << c.name;
        env.WriteHistory(HistoryWithTimes("meta_server_fail_time", at(c.failAgo),
                                          "meta_server_success_time", at(c.successAgo)));
        EXPECT_EQ(IsRetryMetaServerByV1(), !c.recentFailure) << c.name;
    }
}

TEST(HostFactsTest, CachedDomainRules) {
    Environment env;
    env.InstallDmidecode({{"system-manufacturer", "Plain Iron"}});
    const std::vector<std::string> list = {"a.example", "b.example"};
    tarvo_test::LogCapture log;

    // A cached domain that is given must be in the current list, even for an "inet-" uuid. An
    // empty one skips that check, as the calls below show.
    EXPECT_FALSE(CVerifyUuid::IsRequestWithCache("inet-1", "c.example", list, false));
    EXPECT_TRUE(log.Has(4, "cache domain c.example is not in domain list"));
    EXPECT_TRUE(CVerifyUuid::IsRequestWithCache("inet-1", "b.example", list, true));
    EXPECT_TRUE(CVerifyUuid::IsRequestWithCache("INET-1", "", list, true));
    // Without the "inet-" prefix, in whatever case, and without a recent failure, nothing asks for
    // the cache.
    EXPECT_FALSE(CVerifyUuid::IsRequestWithCache("plain", "b.example", list, false));

    // This mode turns the cache on for a uuid that was just refused it with the same arguments.
    env.WriteHistory("{\"cache_mode\": 1}");
    EXPECT_TRUE(CVerifyUuid::IsRequestWithCache("plain", "b.example", list, false));

    // Drops cache_mode, which could otherwise decide the calls that follow.
    env.WriteHistory("{}");
    env.InstallDmidecode({{"system-manufacturer", "Orvanta"}});
    // On a zvm the last argument matters: true refuses the cache to an "inet-" uuid, false still
    // allows it. On the plain machine above, true was accepted.
    EXPECT_FALSE(CVerifyUuid::IsRequestWithCache("inet-1", "", list, true));
    EXPECT_TRUE(log.Has(4, "machine is zvm with inet"));
    EXPECT_TRUE(CVerifyUuid::IsRequestWithCache("inet-1", "", list, false));

    env.FinishFirstLogin();
    // Same arguments as the call before; only the completed first login changes the answer.
    EXPECT_FALSE(CVerifyUuid::IsRequestWithCache("inet-1", "", list, false));
}

// The BIOS uuid on the maker's cloud, against a loopback metadata service.
TEST(HostFactsTest, BiosUuidOnZvmFollowsTheMetadataSerialNumber) {
    MetaService meta;
    const std::string token = "tok-SECRET-1234";
    // The first error counter rises whenever the uuid and the local serial number differ, the
    // second only when a well-formed uuid is kept against a different metadata value. A refused
    // token leads straight to one read without it. With a token, a 404 is followed by a second,
    // plain read, whereas the 20000-character answer is dropped without another try.
    const struct {
        const char* name;
        std::string biosUuid;
        std::string localSn;
        int tokenStatus;
        std::string metaSn; // "" : the serial-number path answers 404
        std::string expected;
        std::vector<std::string> requests;
        unsigned error4, error5;
    } cases[] = {
        {"serial number equals the uuid: no metadata read",
         kBiosUuid,
         kBiosUuid,
         200,
         "sn-x",
         kBiosUuid,
         {},
         0,
         0},
        {"metadata sn equals the local sn: taken",
         kBiosUuid,
         "sn-1",
         200,
         "sn-1",
         "sn-1",
         {"PUT /latest/api/token", "GET /latest/meta-data/serial-number"},
         1,
         0},
        {"metadata sn differs, uuid well formed: kept",
         kBiosUuid,
         "sn-1",
         200,
         "sn-2",
         kBiosUuid,
         {"PUT /latest/api/token", "GET /latest/meta-data/serial-number"},
         1,
         1},
        {"uuid not well formed: any metadata sn replaces it",
         "not-a-uuid",
         "sn-1",
         200,
         "sn-2",
         "sn-2",
         {"PUT /latest/api/token", "GET /latest/meta-data/serial-number"},
         1,
         0},
        {"token refused: plain read",
         "not-a-uuid",
         "sn-1",
         403,
         "sn-3",
         "sn-3",
         {"PUT /latest/api/token", "GET /latest/meta-data/serial-number"},
         1,
         0},
        {"no metadata sn: uuid kept",
         "not-a-uuid",
         "sn-1",
         200,
         "",
         "not-a-uuid",
         {"PUT /latest/api/token", "GET /latest/meta-data/serial-number",
          "GET /latest/meta-data/serial-number"},
         1,
         0},
        {"a page instead of a serial number is refused",
         "not-a-uuid",
         "sn-1",
         200,
         std::string(20000, 'p'),
         "not-a-uuid",
         {"PUT /latest/api/token", "GET /latest/meta-data/serial-number"},
         1,
         0},
    };
    for (const auto& c : cases) {
        // A new environment for each case keeps history and counters apart, while the metadata
        // service is shared by all of them.
        Environment env(meta.hostPort());
        env.InstallDmidecode({{"system-uuid", c.biosUuid},
                              {"system-serial-number", c.localSn},
                              {"system-manufacturer", "Orvanta Compute"}});
        // Before the first login is finished the uuid is taken without asking the service, and the
        // request lists below would stay empty.
        env.FinishFirstLogin();
        // Removes the previous case's routes, so that a case with an empty metaSn really gets a
        // 404.
        meta.Clear();
        meta.Route("PUT /latest/api/token", c.tokenStatus, token);
        if (!c.metaSn.empty()) {
            meta.Route("GET /latest/meta-data/serial-number", 200, c.metaSn);
        }
        // Requests are looked at from this position on, so those of earlier cases do not count.
        const std::size_t before = meta.server().requestCount();
        tarvo_test::LogCapture log;
        std::string uuid;
        EXPECT_EQ(CVerifyUuid::GetBiosUuid(uuid), !c.expected.empty()) << c.name;
        EXPECT_EQ(uuid, c.expected) << c.name;
        const auto all = meta.server().requests();
        std::vector<std::string> seen;
        for (std::size_t i = before; i < all.size(); ++i) {
            seen.push_back(all[i].method + " " + all[i].target);
        }
        EXPECT_EQ(seen, c.requests) << c.name;
        // The token request comes first and the read second. The size check also keeps both
        // indexes in range for the case without requests.
        if (seen.size() >= 2) {
            EXPECT_EQ(all[before].header("X-orvcld-zvm-metadata-token-ttl-seconds"), "600");
            EXPECT_EQ(all[before + 1].header("X-orvcld-zvm-metadata-token"),
                      c.tokenStatus == 200 ? token : "")
                << c.name;
        }
        EXPECT_EQ(env.mt().GetCounter("common_error_4"), c.error4) << c.name;
        EXPECT_EQ(env.mt().GetCounter("common_error_5"), c.error5) << c.name;
        // The token contains "SECRET", so finding that word in any captured record means that the
        // token was written to the log.
        EXPECT_EQ(log.All().find("SECRET"), std::string::npos) << "token logged: " << c.name;
    }
}

// The serial number differs from the uuid on a zvm, which after a first login would lead to
// metadata requests; here none may be sent.
TEST(HostFactsTest, FirstLoginTakesTheBiosUuidWithoutAsking) {
    MetaService meta;
    Environment env(meta.hostPort());
    env.InstallDmidecode({{"system-uuid", kBiosUuid},
                          {"system-serial-number", "sn-1"},
                          {"system-manufacturer", "Orvanta"}});
    std::string uuid;
    EXPECT_TRUE(CVerifyUuid::GetBiosUuid(uuid));
    EXPECT_EQ(uuid, kBiosUuid);
    EXPECT_EQ(meta.server().requestCount(), 0u);
}

TEST(HostFactsTest, TokenReadOfTheMetadataService) {
    MetaService meta;
    Environment env(meta.hostPort());
    meta.Route("PUT /latest/api/token", 200, "t1");
    meta.Route("GET /empty", 200, "");
    // Filled beforehand so that a successful but empty answer is seen to overwrite it.
    std::string body = "stale";
    EXPECT_TRUE(RequestV2MetaServerData(MetaServerUrl("/empty"), 5, body));
    EXPECT_EQ(body, "");

    tarvo_test::LogCapture log;
    EXPECT_FALSE(RequestV2MetaServerData(MetaServerUrl("/missing"), 5, body));
    EXPECT_TRUE(log.Has(3, "get meta data fail by v2, http code is 404"));
    // A token that would break its header line is no token.
    meta.Route("PUT /latest/api/token", 200, "two\r\nlines");
    // The same address answered 200 above, so the failure comes from the token. The logged status
    // is 200 as well, because the token request itself succeeded and only its content was refused.
    EXPECT_FALSE(RequestV2MetaServerData(MetaServerUrl("/empty"), 5, body));
    EXPECT_TRUE(log.Has(3, "get token fail, http code is 200"));

    // No address configured: nothing is asked.
    env.SetMetaHostPort("");
    const std::size_t before = meta.server().requestCount();
    EXPECT_EQ(MetaServerUrl("/x"), "");
    // The full address of a working server is passed in, so only the missing configuration can
    // keep the request from being sent.
    EXPECT_FALSE(RequestV2MetaServerData("http://" + meta.hostPort() + "/empty", 5, body));
    EXPECT_EQ(meta.server().requestCount(), before);
}

} // namespace
