// The object heartbeat merge: which reports wait, what "T_MSG_OBJECT_HEARTS"
// holds for each object, the limits, and when it leaves.
#include "heartbeat/MergeObjectHeartbeat.h"

#include <algorithm>

#include "heartbeat/HeartbeatFixture.h"
#include "heartbeat/HeartbeatJson.h"

namespace heartbeat_test {
namespace {

// Builds the object that holds a "pods" array. The text in holderExtra lands before "pods" without
// a separator, so a non-empty one must end with its own comma: R"("version":3,)" gives
// {"version":3,"pods":[...]}. The array text goes in unparsed, which lets a test pass a malformed
// one.
std::string Pods(const std::string& podsJson, const std::string& holderExtra = "") {
    return "{" + holderExtra + "\"pods\":" + podsJson + "}";
}

// Numbers start at 100000, so each id used here has six digits and text order equals number order;
// the sorted check and the front and back checks of the limit test rely on that. ManyPods(300,
// 201) yields pod-100300 to pod-100500, and "n" carries the plain index to show which pods
// survived.
std::string ManyPods(int from, int count) {
    std::string pods = "[";
    for (int i = from; i < from + count; ++i) {
        pods += (i == from ? "" : ",") + std::string(R"({"obj_id":"pod-)") +
                std::to_string(100000 + i) + R"(","n":)" + std::to_string(i) + "}";
    }
    return pods + "]";
}

// Drives CMergeObjectHeartbeat without a real sender. A test either calls HoldReports() first, so
// that pushed reports wait and Merge() can build the message on demand, or leaves the fixture's
// transmit in place and looks at what was sent.
class MergeObjectHeartbeatTest : public HeartbeatFixture {
  protected:
    void SetUp() override {
        HeartbeatFixture::SetUp();
        // Comes back as "os_version" in the merged data when a pod gives no usable value of its
        // own.
        config->SetValue("sys_info", "TestOS 1");
    }
    // Reports are only stored while there is no transmit interface.
    void HoldReports() { CSingleton<CMsgTransmitProxy>::SetInstanceForTest(nullptr); }
    // The merged message of what waits, parsed; null when none.
    Json::Value Merge(CMergeObjectHeartbeat& merge) {
        const std::string text = merge.GenerateMergedObjectHeartbeatMsg();
        return text.empty() ? Json::Value() : Parse(text);
    }
    // Keeps the order of the message, so a comparison with a list also checks how the objects are
    // sorted. A null message gives an empty list.
    std::vector<std::string> ObjIds(const Json::Value& message) {
        std::vector<std::string> ids;
        for (const Json::Value& pod : message["pods"]) {
            ids.push_back(pod["obj_id"].asString());
        }
        return ids;
    }
};

TEST_F(MergeObjectHeartbeatTest, AtMostEightReportTypesWait) {
    HoldReports();
    CMergeObjectHeartbeat merge;
    // Eight distinct types fill the table; the limit counts types, not pushes.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_" + std::to_string(i),
                                                    Pods("[]")));
    }
    // The ninth type is refused. Its trailing newline must reach the log as a backslash and an
    // "n", so that a type name cannot break a log line in two.
    EXPECT_FALSE(merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_X\n", Pods("[]")));
    EXPECT_TRUE(log.Has(3, "object heartbeat source count exceeds limit, drop msg type: "
                           "T_MSG_PLUGIN_POD_HEART_X\\n"));
    // A type already waiting is replaced, which adds no entry, so it is accepted even with the
    // table full.
    EXPECT_TRUE(merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_3", Pods("[]")));
    // One byte over 1 MiB, 1048577 bytes, is refused although the type is known. The count of
    // eight below shows that the refusal leaves the waiting report of that type in place.
    EXPECT_FALSE(merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_3",
                                                 std::string(1024 * 1024 + 1, ' ')));
    EXPECT_TRUE(log.Has(3, "object heartbeat of 1048577 bytes refused"));
    EXPECT_EQ(merge.PendingCountForTest(), 8u);
}

TEST_F(MergeObjectHeartbeatTest, ThePodsHolderIsTheRootOrOneOfTwoDataLevels) {
    const std::string pods = R"([{"obj_id":"p1","k":1}])";
    struct Case {
        const char* name;
        std::string report;
        bool merged;
    };
    // The search for "pods" covers the root, "data" and "data.data" and stops there. The malformed
    // rows must end as a report without objects; the one with 100000 open brackets also shows that
    // deep nesting does not exhaust the stack.
    const Case cases[] = {
        {"root", Pods(pods), true},
        {"data", R"({"data":)" + Pods(pods) + "}", true},
        {"data.data", R"({"data":{"data":)" + Pods(pods) + "}}", true},
        {"a third data level", R"({"data":{"data":{"data":)" + Pods(pods) + "}}}", false},
        {"pods not an array", R"({"pods":{"obj_id":"p1"}})", false},
        {"not an object", "[" + pods + "]", false},
        {"too deep", std::string(100000, '['), false},
        {"not JSON", "{\"pods\":[", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldReports();
        CMergeObjectHeartbeat merge;
        // The result is left unchecked because the cases are judged by the merged message: a
        // report without usable pods yields no text, which Merge() turns into null.
        merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_A", c.report);
        const Json::Value message = Merge(merge);
        EXPECT_EQ(!message.isNull(), c.merged);
        if (c.merged) {
            EXPECT_EQ(ObjIds(message), (std::vector<std::string>{"p1"}));
            // The pod was flat, {"obj_id":"p1","k":1}; in the merged entry its other members sit
            // one level down, under "data".
            EXPECT_EQ(message["pods"][0]["data"]["k"], 1);
        }
    }
}

TEST_F(MergeObjectHeartbeatTest, ReportsNamingOneObjectMeetInOneEntry) {
    HoldReports();
    CMergeObjectHeartbeat merge;
    // Outer data: members from the pod itself or its "data" object; the later
    // type wins on equal names; a second element with one obj_id is ignored.
    merge.PushObjectPodHeartbeatMsg(
        "T_MSG_PLUGIN_POD_HEART_A",
        Pods(R"([{"obj_id":"p1","name":"a","only_a":1},{"obj_id":"p1","name":"dup","dup":1}])"));
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_C",
                                    Pods(R"([{"obj_id":"p1","data":{"name":"c","obj_id":"x"}}])"));
    // Plugin reports: one record each (the first for an obj_id), the pod's members
    // after the report's.
    merge.PushObjectPodHeartbeatMsg(
        "T_MSG_PLUGIN_POD_HEART_B",
        Pods(R"([{"obj_id":"p1","state":"up"},{"obj_id":"p0","version":"pod-own"},)"
             R"({"obj_id":"p1","state":"down"}])",
             R"("pluginName":"scan","version":3,)"));
    merge.PushObjectPodHeartbeatMsg(
        "T_MSG_PLUGIN_POD_HEART_D",
        Pods(R"([{"obj_id":"p1"}])", R"("pluginName":"","version":null,)"));

    const Json::Value message = Merge(merge);
    ASSERT_EQ(ObjIds(message), (std::vector<std::string>{"p0", "p1"}));
    const Json::Value& p1 = message["pods"][1]["data"];
    EXPECT_EQ(p1["name"], "c");
    EXPECT_EQ(p1["only_a"], 1);
    EXPECT_FALSE(p1.isMember("dup"));
    EXPECT_EQ(Compact(p1["plugins"]), R"([{"pluginName":"scan","state":"up","version":3},{}])");
    const Json::Value& p0 = message["pods"][0]["data"];
    EXPECT_EQ(Compact(p0["plugins"]), R"([{"pluginName":"scan","version":"pod-own"}])");
    EXPECT_FALSE(p0.isMember("name"));
}

TEST_F(MergeObjectHeartbeatTest, OuterDataIsCompletedWithTheHostFacts) {
    HoldReports();
    CMergeObjectHeartbeat merge;
    merge.PushObjectPodHeartbeatMsg(
        "T_MSG_PLUGIN_POD_HEART_A",
        Pods(R"([{"obj_id":"p1","os_version":"","platform":7,"sysinfo":"own","ip":5,)"
             R"("curTime":"old","curTimestamp":"old","plugins":"old"}])"));
    // Copied into a value, since the merged message is a temporary that is gone at the end of this
    // statement.
    const Json::Value data = Merge(merge)["pods"][0]["data"];
    EXPECT_EQ(data["os_version"], "TestOS 1") << "empty: the host's";
    EXPECT_EQ(data["platform"], heartbeat::ReadUname().platform) << "not a string: the host's";
    EXPECT_EQ(data["sysinfo"], "own");
    EXPECT_FALSE(data["architecture"].asString().empty());
    EXPECT_EQ(data["ip"], 5) << "kept with its type";
    EXPECT_EQ(data["orv_uid"], "");
    // Milliseconds of wall time, and a number, even though the pod sent its own text under that
    // name. The time members and "plugins" belong to the merge and are overwritten, unlike
    // "sysinfo" and "ip", which the pod may set.
    EXPECT_EQ(data["curTimestamp"].asUInt64(), static_cast<uint64_t>(time.clock().WallMs()));
    EXPECT_NE(data["curTime"], "old");
    // Zero stands for no successful send so far.
    EXPECT_EQ(data["last_send_time"].asUInt64(), 0u);
    // An object without plugin reports still gets an array, so a reader of the message finds one
    // type there.
    EXPECT_EQ(Compact(data["plugins"]), "[]");
}

TEST_F(MergeObjectHeartbeatTest, PluginReportsBreakingTheNameOrVersionRulesAddNothing) {
    const std::string longText(129, 'n');
    // The first four break a rule of the report itself: a version that is an object or an array,
    // or a name or version of 129 characters. The last has no usable pod: a missing obj_id, a
    // numeric one, and two elements that are not objects.
    const std::string reports[] = {
        Pods(R"([{"obj_id":"p1"}])", R"("pluginName":"s","version":{},)"),
        Pods(R"([{"obj_id":"p1"}])", R"("pluginName":"s","version":[1],)"),
        Pods(R"([{"obj_id":"p1"}])", R"("pluginName":")" + longText + "\","),
        Pods(R"([{"obj_id":"p1"}])", R"("pluginName":"s","version":")" + longText + "\","),
        Pods(R"([{"id":"p1"},{"obj_id":1},7,"p1"])"),
    };
    for (const std::string& report : reports) {
        SCOPED_TRACE(report.substr(0, 60));
        HoldReports();
        CMergeObjectHeartbeat merge;
        // A broken name or version drops the whole report, including the otherwise valid p1; it is
        // not treated as outer data instead.
        merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_A", report);
        EXPECT_TRUE(Merge(merge).isNull());
    }
}

TEST_F(MergeObjectHeartbeatTest, PodsPerReportAndObjectsPerMessageAreBounded) {
    HoldReports();
    CMergeObjectHeartbeat merge;
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_A", Pods(ManyPods(0, 600)));
    Json::Value message = Merge(merge);
    // The cap on one report is silent, as the empty log below shows, while the cap on objects per
    // message writes a warning.
    ASSERT_EQ(message["pods"].size(), 500u) << "the first 500 pods of a report";
    EXPECT_EQ(message["pods"][499]["data"]["n"], 499);
    EXPECT_EQ(log.Count(), 0u) << log.All();

    // 501 distinct objects: the first 500 admitted, in type then pod order.
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_A", Pods(ManyPods(0, 300)));
    // 300 and 201 make 501 objects, each report within its own cap of 500. The last pod of B,
    // pod-100500, is the one that finds no room.
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_B", Pods(ManyPods(300, 201)));
    message = Merge(merge);
    const std::vector<std::string> ids = ObjIds(message);
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.front(), "pod-100000");
    EXPECT_EQ(ids.back(), "pod-100499");
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // One line for the message, however many pods are cut.
    EXPECT_EQ(log.CountEndingWith(
                  3, "object heartbeat output pod count reaches limit, truncate extra pods"),
              1u);
}

TEST_F(MergeObjectHeartbeatTest, TheMergedMessageStaysWithinTheFrameLimit) {
    HoldReports();
    CMergeObjectHeartbeat merge;
    // Nine blobs of 100000 bytes keep each report under the 1 MiB limit, while all 72 come to
    // about 7.2 MB, far over one frame. The ids t * 10 + i are distinct (p0 to p8, p10 to p18 and
    // so on), so no two pods share an entry.
    for (int t = 0; t < 8; ++t) {
        std::string pods = "[";
        for (int i = 0; i < 9; ++i) {
            pods += (i ? "," : "") + std::string(R"({"obj_id":"p)") + std::to_string(t * 10 + i) +
                    R"(","blob":")" + std::string(100000, 'x') + "\"}";
        }
        ASSERT_TRUE(merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_" + std::to_string(t),
                                                    Pods(pods + "]")));
    }
    const std::string text = merge.GenerateMergedObjectHeartbeatMsg();
    EXPECT_LE(text.size(), 2u * 1024 * 1024);
    // About 20 blobs fit into 2 MiB. The looser bound of 15 leaves room for the host facts added
    // to each entry, yet fails if the merge gives up too early.
    EXPECT_GE(Parse(text)["pods"].size(), 15u);
    EXPECT_EQ(log.Lines("pod entries left out").size(), 1u) << log.All();
}

TEST_F(MergeObjectHeartbeatTest, APodOfManyWideCharactersThatFitsIsSent) {
    HoldReports();
    CMergeObjectHeartbeat merge;
    // 600,000 bytes of CJK, written as 1.2 MB of \u escapes: within the bound.
    std::string wide;
    for (int i = 0; i < 200000; ++i) {
        wide += "\xe4\xb8\xad";
    }
    ASSERT_TRUE(merge.PushObjectPodHeartbeatMsg(
        "T_MSG_PLUGIN_POD_HEART_A", Pods(R"([{"obj_id":"p1","blob":")" + wide + "\"}]")));
    const std::string text = merge.GenerateMergedObjectHeartbeatMsg();
    EXPECT_GT(text.size(), 1200000u);
    EXPECT_EQ(ObjIds(Parse(text)), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(log.Lines("pod entries left out").size(), 0u) << log.All();
}

TEST_F(MergeObjectHeartbeatTest, AFailedSendKeepsTheReportsForTheNextDueTime) {
    CMergeObjectHeartbeat merge;
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_A", Pods(R"([{"obj_id":"p1"}])"));
    ASSERT_EQ(TakeSent("T_MSG_OBJECT_HEARTS").size(), 1u) << "nothing sent yet: due at once";
    // Taken before the clock moves, to be compared with the "last_send_time" of a later message.
    const int64_t firstSendMs = time.clock().WallMs();

    transmit->accept = false;
    time.Advance(30000);
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_B", Pods(R"([{"obj_id":"p2"}])"));
    EXPECT_TRUE(TakeSent("T_MSG_OBJECT_HEARTS").empty()) << "30 s after the last";
    time.Advance(30000); // the timer: refused
    // The fixture records a message even when it refuses it, so one attempt is seen here while the
    // report stays pending.
    EXPECT_EQ(TakeSent("T_MSG_OBJECT_HEARTS").size(), 1u);
    EXPECT_EQ(merge.PendingCountForTest(), 1u);

    transmit->accept = true;
    time.Advance(60000);
    std::vector<Json::Value> sent = TakeSent("T_MSG_OBJECT_HEARTS");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ObjIds(sent[0]), (std::vector<std::string>{"p2"}));
    // Still the time of the first message: the refused attempt 60 s later must not count as a
    // send.
    EXPECT_EQ(sent[0]["pods"][0]["data"]["last_send_time"].asInt64(), firstSendMs);
    EXPECT_EQ(merge.PendingCountForTest(), 0u);
}

// The opposite of a refused send: with no usable obj_id there is no message to retry, so keeping
// the report would only occupy a place in the table.
TEST_F(MergeObjectHeartbeatTest, ABuildWithNoObjectSendsNothingAndDiscardsTheReports) {
    CMergeObjectHeartbeat merge;
    merge.PushObjectPodHeartbeatMsg("T_MSG_PLUGIN_POD_HEART_A", Pods(R"([{"id":"p1"}])"));
    EXPECT_TRUE(transmit->Take().empty());
    EXPECT_EQ(merge.PendingCountForTest(), 0u);
}

} // namespace
} // namespace heartbeat_test
