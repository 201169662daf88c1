/*
 * Checks how CCloudMetaServer decides which cloud a machine runs on. The table test sets up an
 * install_info.ini, a login history and a descriptor list for each case, then compares
 * GetCloudType with the expected name. The probe test serves the OpenStack metadata path from a
 * local MetaService and uses its request count to prove when the network is touched. Each test
 * keeps one Environment for its whole run, so state such as a finished first login carries from
 * one step to the next unless a step resets it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudmeta/CloudMetaServer.h"
#include "identity/IdentityTestEnvironment.h"
#include "olm/FileUtil.h"
#include "support/LogCapture.h"

namespace {

using identity_test::Environment;
using identity_test::MetaService;

// Joins the JSON text without escaping, so the arguments must hold no quote or backslash. The url
// is a placeholder: where such a descriptor wins in these tests, they stop at the cloud type and
// request no id from it.
std::string VendorDescriptor(const std::string& cloud, const std::string& match,
                             const std::string& type = "vendor") {
    return R"({"cloud_type":")" + cloud + R"(","match_type":")" + type + R"(","match_value":")" +
           match +
           R"(","url":"http://127.0.0.1:1/id","method":"GET","headers":[],"body":"",)"
           R"("res_id_fetch_type":"RAW","json_xpath":""})";
}

// The comma goes before each entry but the first, so entries d1 and d2 give {"linux":[d1,d2]}.
std::string List(const std::vector<std::string>& descriptors) {
    std::string text = R"({"linux":[)";
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        text += (i ? "," : "") + descriptors[i];
    }
    return text + "]}";
}

// The parameters stand in the order in which the detection looks at the facts: version,
// manufacturer, vendor, chassis tag.
MachineInfo Facts(const std::string& version, const std::string& manufacturer,
                  const std::string& vendor = "", const std::string& tag = "") {
    MachineInfo info;
    info.system_version = version;
    info.system_manufacturer = manufacturer;
    info.vendor = vendor;
    info.chassis_asset_tag = tag;
    return info;
}

TEST(CloudDetectionTest, DecisionOrder) {
    Environment env;
    const std::string existing = env.root() + "/marker";
    ASSERT_TRUE(tarvo_test::WriteFile(existing, ""));
    // Where several sources could match, the expected name tells which one won. With version
    // "amAZon" and manufacturer "Tencent" the answer is "aws", so the version fact was tried first
    // and without regard to case.
    const struct {
        const char* name;
        std::string installInfo; // "" : no install_info.ini
        MachineInfo info;
        std::vector<std::string> descriptors;
        bool firstLogin;
        const char* expected;
    } cases[] = {
        {"installed type first, unchecked",
         "cloud_type=MyCloud\n[s]\ncloud_type=other\n",
         Facts("Amazon EC2", ""),
         {},
         true,
         "MyCloud"},
        {"installed key inside a section does not count",
         "[s]\ncloud_type=other\n",
         Facts("", "Tencent Cloud"),
         {},
         true,
         "tencent"},
        {"version fact before manufacturer", "", Facts("amAZon", "Tencent"), {}, true, "aws"},
        {"manufacturer before vendor", "", Facts("", "HUAWEI", "Google"), {}, true, "huawei"},
        {"ascending key order within a fact", "", Facts("", "google huawei"), {}, true, "google"},
        {"chassis tag is the last fact",
         "",
         Facts("", "", "", "ByteDance"),
         {},
         true,
         "volcengine"},
        {"microsoft corporation", "", Facts("", "Microsoft Corporation"), {}, true, "azure"},
        {"descriptor cannot replace a built-in key",
         "",
         Facts("", "Amazon"),
         {VendorDescriptor("fake", "amazon")},
         true,
         "aws"},
        {"first of two descriptors with one key",
         "",
         Facts("", "Acme Corp"),
         {VendorDescriptor("acme1", "acme"), VendorDescriptor("acme2", "acme")},
         true,
         "acme1"},
        {"upper-case match value never matches",
         "",
         Facts("", "ACME"),
         {VendorDescriptor("acme", "ACME")},
         false,
         ""},
        {"empty match value sorts first and matches all",
         "",
         Facts("", "Amazon"),
         {VendorDescriptor("catchall", "")},
         true,
         "catchall"},
        {"no match on first login: no file test",
         "",
         Facts("", "Plain"),
         {VendorDescriptor("byfile", existing, "file")},
         true,
         ""},
        {"no match later: file descriptor",
         "",
         Facts("", "Plain"),
         {VendorDescriptor("nofile", existing + ".gone", "file"),
          VendorDescriptor("byfile", existing, "file")},
         false,
         "byfile"},
        {"other match types take part in nothing",
         "",
         Facts("", "Plain"),
         {VendorDescriptor("x", "plain", "Vendor"), VendorDescriptor("y", existing, "FILE")},
         false,
         ""},
    };
    for (const auto& c : cases) {
        const std::string ini = env.globalcfg() + "/install_info.ini";
        // The environment outlives the case, so an ini file left by the case before would decide
        // this one.
        olm::CFileUtil::RemoveFile(ini);
        if (!c.installInfo.empty()) {
            ASSERT_TRUE(tarvo_test::WriteFile(ini, c.installInfo));
        }
        // Also puts the first login back to unfinished: the upper-case case finishes it, and the
        // later case that expects no file test relies on it running again.
        env.WriteHistory("{}");
        if (!c.firstLogin) {
            env.FinishFirstLogin();
        }
        // A new server per case, so that descriptors loaded by an earlier case cannot match here.
        CCloudMetaServer server;
        if (!c.descriptors.empty()) {
            ASSERT_TRUE(server.PrepareMetaDataFromText(List(c.descriptors))) << c.name;
        }
        EXPECT_EQ(server.GetCloudType(c.info), c.expected) << c.name;
    }
}

// The OpenStack probe asks the huawei endpoint only once the first login is done,
// and keeps the id it finds when it is a uuid.
TEST(CloudDetectionTest, OpenStackProbe) {
    // Must be declared before the environment, which takes its address.
    MetaService meta;
    Environment env(meta.hostPort());
    const std::string path = "GET /openstack/latest/meta_data.json";
    const MachineInfo openstack = Facts("", "OpenStack Foundation");
    const std::string file = env.root() + "/marker";
    ASSERT_TRUE(tarvo_test::WriteFile(file, ""));

    {
        CCloudMetaServer server;
        meta.Route(path, 200, R"({"uuid":"8c2b5a3e-1111-2222-3333-444455556666"})");
        // The endpoint already has a valid uuid to give, so the empty result together with zero
        // requests shows that the running first login held the probe back.
        EXPECT_EQ(server.GetCloudType(openstack), "");
        EXPECT_EQ(meta.server().requestCount(), 0u);

        env.FinishFirstLogin();
        EXPECT_EQ(server.GetCloudType(Facts("", "openstack foundation")), "");
        EXPECT_EQ(meta.server().requestCount(), 0u); // exact, case-sensitive name
        EXPECT_EQ(server.GetCloudType(openstack), "huawei");
        EXPECT_EQ(meta.server().requestCount(), 1u);
    }
    {
        // Through the entry: the probe's id is the instance id, asked once.
        CCloudMetaServer server;
        // Each call gets a fresh copy of the facts, so cloud_type has to be filled in by the
        // server both times.
        for (int call = 0; call < 2; ++call) {
            MachineInfo info = openstack;
            EXPECT_EQ(server.CheckAndGetInstanceId(info, {}),
                      "8c2b5a3e-1111-2222-3333-444455556666");
            EXPECT_EQ(info.cloud_type, "huawei");
        }
        // Two requests in total: one from the GetCloudType call in the block above, one from the
        // first call here. The second call added none.
        EXPECT_EQ(meta.Seen(), std::vector<std::string>(2, path));
    }
    {
        CCloudMetaServer server;
        // A reply whose uuid member is no uuid does not make the machine huawei. Detection goes on
        // to the file descriptor, whose marker exists, and ends with "byfile".
        meta.Route(path, 200, R"({"uuid":"not-a-uuid"})");
        ASSERT_TRUE(
            server.PrepareMetaDataFromText(List({VendorDescriptor("byfile", file, "file")})));
        EXPECT_EQ(server.GetCloudType(openstack), "byfile");
    }
}

} // namespace
