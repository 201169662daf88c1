// The plugin heartbeat merge: what "T_MSG_PLUGIN_HEARTS" holds, when it leaves,
// and the run-time store in "plugin_runtime.data".
#include "heartbeat/MergePluginHeartbeat.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "heartbeat/HeartbeatFixture.h"
#include "olm/FileUtil.h"

namespace heartbeat_test {
namespace {

// Puts the plugin's members two "data" levels deep, where the merge looks for them. The arguments
// are pasted in without escaping, so they must not contain quotes or backslashes.
std::string Heartbeat(const std::string& name, const std::string& state = "running",
                      const std::string& version = "1.0") {
    return R"({"data":{"data":{"pluginName":")" + name + R"(","state":")" + state +
           R"(","version":")" + version + R"("}}})";
}

// Runs CMergePluginHeartbeat against the fixture's manual clock, configuration and recording
// transmit. Time moves only when a test advances it: time.Advance() also fires the minute timer,
// while time.clock().Advance() moves the clock alone.
class MergePluginHeartbeatTest : public HeartbeatFixture {
  protected:
    // Lists names in message order, pending heartbeats first and self-made entries after them.
    std::vector<std::string> PluginNames(const Json::Value& message) {
        std::vector<std::string> names;
        for (const Json::Value& entry : message["plugins"]) {
            names.push_back(entry["pluginName"].asString());
        }
        return names;
    }
    // One merged message a minute, each carrying one "zerevov" heartbeat.
    void RunZerevovMinutes(CMergePluginHeartbeat& merge, int minutes,
                           const std::string& version = "1.0") {
        // The full minute exceeds the 59 s gap and fires the timer, so the heartbeat of this round
        // has left before the next one is pushed. Without the advance the next push would replace
        // it, and a minute of run time would be lost.
        for (int i = 0; i < minutes; ++i) {
            merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_ZEREVOV",
                                        Heartbeat("zerevov", "running", version));
            time.Advance(60000);
        }
    }
    std::string RuntimePath() { return appDir.file("plugin_runtime.data"); }
    // The first merged message leaves at once; the test starts after it.
    void SendFirst(CMergePluginHeartbeat& merge) {
        // Uses up the send that is due while nothing has been sent, so that later pushes wait and
        // can be examined together. A failed ASSERT returns from this helper only; the calling
        // test goes on.
        merge.SendMergePluginHearbeatMsg();
        ASSERT_EQ(transmit->Take().size(), 1u);
    }
};

TEST_F(MergePluginHeartbeatTest, PendingHeartbeatsLeaveInTypeOrderWithTheSelfMadeEntries) {
    config->SetValue("vexa_agent_name", "VexaAgent");
    config->SetValue("python_loader_version", "3.2");
    config->SetValue("vexa_config_md5", "c0ffee");
    config->SetValue("vexa_rule_config_md5", "beef");
    config->SetValue("self_guard_version", "7.1");
    config->SetValue("self_guard_enable", "1");
    config->SetValue("self_guard_mode", "ko");
    config->SetValue("client_version", "5.0.1");
    config->SetValue("machine_name", "host-a");
    CMergePluginHeartbeat merge;

    // The first heartbeat finds nothing sent yet: it leaves at once, alone.
    EXPECT_TRUE(merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_M", Heartbeat("m")));
    std::vector<Json::Value> first = TakeSent("T_MSG_PLUGIN_HEARTS");
    ASSERT_EQ(first.size(), 1u);
    // "m" is followed by the loader entry, named by "vexa_agent_name", and the self-guard entry,
    // present because a guard version is set.
    EXPECT_EQ(PluginNames(first[0]), (std::vector<std::string>{"m", "VexaAgent", "zavoruduzez"}));
    EXPECT_EQ(first[0]["last_send_time"].asUInt(), 0u);

    // Ten seconds later heartbeats wait; a newer one of a type replaces the older.
    time.Advance(10000);
    // Z is pushed before B but leaves after it, as the message follows the order of the type
    // names.
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_Z", Heartbeat("z"));
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_B", Heartbeat("b-old"));
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_B", Heartbeat("b"));
    // Here "data" is a string instead of an object. The push raises no error, and the heartbeat is
    // missing from the merged message.
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_A", R"({"data":"not the shape"})");
    EXPECT_TRUE(TakeSent("T_MSG_PLUGIN_HEARTS").empty());

    // 10 s and 50 s make the 60 s at which the timer fires.
    time.Advance(50000); // the minute timer
    std::vector<Json::Value> second = TakeSent("T_MSG_PLUGIN_HEARTS");
    ASSERT_EQ(second.size(), 1u);
    const Json::Value& m = second[0];
    EXPECT_EQ(PluginNames(m), (std::vector<std::string>{"b", "z", "VexaAgent", "zavoruduzez"}));
    // Each merged message takes the next index, which lets a receiver notice a gap.
    EXPECT_EQ(m["index"].asUInt(), first[0]["index"].asUInt() + 1);
    // The plugin message gives the tick count of the previous send, cut to 32 bits, where the
    // object message gives wall time in milliseconds.
    EXPECT_EQ(m["last_send_time"].asUInt(),
              static_cast<uint32_t>(tarvo_test::ManualClock::kDefaultTickMs));
    EXPECT_EQ(m["architecture"], "x86");
    EXPECT_EQ(m["version"], "5.0.1");
    EXPECT_EQ(m["machine_name"], "host-a");
    // Seconds here; the object heartbeat uses milliseconds under the same name.
    EXPECT_EQ(m["curTimestamp"].asInt64(), time.clock().WallMs() / 1000);
    // The sandbox id may be absent, but must not be present and empty.
    EXPECT_FALSE(m.isMember("micro_vm_sandbox_id") && m["micro_vm_sandbox_id"].asString().empty());

    // Index 2, because the two pending heartbeats b and z take 0 and 1.
    const Json::Value& loader = m["plugins"][2];
    // JsonCpp keeps object members sorted by name, so the expected text is alphabetical. "curTime"
    // is taken from the message itself, which also checks that entry and message carry the same
    // time.
    EXPECT_EQ(
        Compact(loader),
        R"({"configMd5":"c0ffee","curTime":")" + m["curTime"].asString() +
            R"(","pluginName":"VexaAgent","rule":{"vexaMd5":"beef"},"state":"","supportIncRule":true,"version":"3.2"})");
    const Json::Value& guard = m["plugins"][3];
    EXPECT_EQ(guard["state"], "running");
    EXPECT_EQ(guard["kernelMode"], "ko");
    EXPECT_EQ(guard["version"], "7.1");

    // With nothing pending the timer still sends the self-made entries.
    time.Advance(60000);
    std::vector<Json::Value> third = TakeSent("T_MSG_PLUGIN_HEARTS");
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(PluginNames(third[0]), (std::vector<std::string>{"VexaAgent", "zavoruduzez"}));
}

TEST_F(MergePluginHeartbeatTest, AMergedMessageLeavesAtMostOncePer59Seconds) {
    CMergePluginHeartbeat merge;
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_A", Heartbeat("a"));
    ASSERT_EQ(TakeSent("T_MSG_PLUGIN_HEARTS").size(), 1u);

    // One millisecond short of the 59 s gap, so the push only stores the heartbeat.
    time.Advance(58999);
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_A", Heartbeat("a"));
    EXPECT_TRUE(TakeSent("T_MSG_PLUGIN_HEARTS").empty()) << "58999 ms after the last send";
    time.Advance(1);
    // At exactly 59000 ms the gap is over, and the push itself sends without waiting for the
    // timer.
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_A", Heartbeat("a"));
    EXPECT_EQ(TakeSent("T_MSG_PLUGIN_HEARTS").size(), 1u) << "59000 ms after the last send";
    // The gap runs from the last send, whoever triggered it. At 60 s the timer finds a send only
    // 1000 ms old and does nothing.
    time.Advance(1000); // the timer at 60 s finds the last send 1 s old
    EXPECT_TRUE(TakeSent("T_MSG_PLUGIN_HEARTS").empty());
}

TEST_F(MergePluginHeartbeatTest, CallersAtOneMomentSendOneMessage) {
    CMergePluginHeartbeat merge;
    constexpr int kRounds = 50;
    constexpr int kCallers = 4;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts at least 60 s after the last send, so exactly one message is due.
        time.clock().Advance(60000); // due again; the timer is not fired
        std::atomic<int> ready{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                ready.fetch_add(1);
                // A spin barrier: no thread goes on until all four have started, which makes their
                // calls overlap as closely as possible.
                while (ready.load() < kCallers) {
                }
                merge.SendMergePluginHearbeatMsg();
            });
        }
        // The threads refer to "ready", a local of this round, so they must end before the round
        // does.
        for (std::thread& caller : callers) {
            caller.join();
        }
    }
    // One message per round makes 50. If checking the gap and marking the send were not one step,
    // two callers could pass together and the total would be higher.
    EXPECT_EQ(TakeSent("T_MSG_PLUGIN_HEARTS").size(), static_cast<std::size_t>(kRounds));
}

TEST_F(MergePluginHeartbeatTest, WithoutTransmitInterfaceHeartbeatsWait) {
    CSingleton<CMsgTransmitProxy>::SetInstanceForTest(nullptr);
    CMergePluginHeartbeat merge;
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_A", Heartbeat("a"));
    time.Advance(60000);
    // A full minute later the heartbeat is still there: neither the push nor the timer may drop it
    // while nobody can take it.
    EXPECT_EQ(merge.PendingCountForTest(), 1u);
}

TEST_F(MergePluginHeartbeatTest, SelfGuardEntryRules) {
    struct Case {
        const char* name;
        std::string version, config, md5, enable, mode;
        std::string expected; // compact entry without curTime; empty: no entry
    };
    // The version decides whether there is an entry at all. An md5 replaces the config text, "0"
    // gives "disable" while "1" and "yes" give "running", and an empty mode becomes "ebpf".
    const Case cases[] = {
        {"no version, no entry", "", "cfg", "md5", "1", "ko", ""},
        {"md5 wins over config", "7", "cfg", "md5", "1", "ko",
         R"({"configMd5":"md5","kernelMode":"ko","pluginName":"zavoruduzez","state":"running","version":"7"})"},
        {"config when no md5", "7", "cfg", "", "0", "ebpf",
         R"({"config":"cfg","kernelMode":"ebpf","pluginName":"zavoruduzez","state":"disable","version":"7"})"},
        {"neither", "7", "", "", "yes", "",
         R"({"kernelMode":"ebpf","pluginName":"zavoruduzez","state":"running","version":"7"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All five values are set in each round because the configuration is shared by the cases;
        // one left out would carry over from the row before.
        config->SetValue("self_guard_version", c.version);
        config->SetValue("self_guard_config", c.config);
        config->SetValue("self_guard_config_md5", c.md5);
        config->SetValue("self_guard_enable", c.enable);
        config->SetValue("self_guard_mode", c.mode);
        CMergePluginHeartbeat merge;
        Json::Value entry;
        // Called directly, without a send, so the entry can be compared on its own.
        const bool made = merge.GenerateSelfDorivHeartbeatMsg(entry, "T");
        ASSERT_EQ(made, !c.expected.empty());
        if (made) {
            Json::Value curTime;
            // Removed after the check, since the expected texts leave the time out.
            EXPECT_TRUE(entry.removeMember("curTime", &curTime));
            EXPECT_EQ(curTime, "T");
            EXPECT_EQ(Compact(entry), c.expected);
        }
    }
}

TEST_F(MergePluginHeartbeatTest, RunTimesAreCountedWrittenEverySixtiethAndResetByANewVersion) {
    CMergePluginHeartbeat merge;
    // A first heartbeat that is not running loads the store but counts nothing.
    merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_ZEREVOV", Heartbeat("zerevov", "stopped"));
    // The state "stopped" adds nothing; "running" is what counts a minute.
    EXPECT_EQ(merge.RunTimeForTest("zerevov").runtime, 0u);
    // Moves past the first message, so that the rounds below start with the gap elapsed.
    time.Advance(60000);

    RunZerevovMinutes(merge, 59);
    EXPECT_EQ(merge.RunTimeForTest("zerevov").runtime, 59u);
    EXPECT_FALSE(olm::CFileUtil::IsExists(RuntimePath())) << "nothing written before the 60th";
    // The 60th count triggers the write. Counts made since the last write live in memory only, so
    // a process that ends in between loses up to 59 of them.
    RunZerevovMinutes(merge, 1);

    const Json::Value file = Parse(tarvo_test::ReadFile(RuntimePath()));
    EXPECT_EQ(Compact(file), R"({"zerevov":{"runtime":60,"version":"1.0"}})");
    struct stat st {};
    ASSERT_EQ(::stat(RuntimePath().c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A changed version starts again from zero and then counts this minute, which gives 1 and not
    // 61.
    RunZerevovMinutes(merge, 1, "2.0");
    EXPECT_EQ(merge.RunTimeForTest("zerevov").runtime, 1u);
    EXPECT_EQ(merge.RunTimeForTest("zerevov").version, "2.0");
    EXPECT_TRUE(log.Has(4, "zerevov update, old version is 1.0, new version is 2.0"));

    // The self-guard counts once per merged message while enabled, under the
    // agent's client version.
    config->SetValue("self_guard_version", "7");
    config->SetValue("self_guard_enable", "1");
    config->SetValue("client_version", "5.0");
    // No heartbeat is pushed here: the two messages sent by the timer are what counts the guard to
    // 2.
    time.Advance(60000);
    time.Advance(60000);
    EXPECT_EQ(merge.RunTimeForTest("zavoruduzez").runtime, 2u);
    EXPECT_EQ(merge.RunTimeForTest("zavoruduzez").version, "5.0");
    // Disabling stops the count but does not reset it.
    config->SetValue("self_guard_enable", "0");
    time.Advance(60000);
    EXPECT_EQ(merge.RunTimeForTest("zavoruduzez").runtime, 2u);
}

TEST_F(MergePluginHeartbeatTest, ARunTimeFileThatCannotBeUsedIsSetAsideOnce) {
    // Text that is not JSON, two valid documents that are not objects, a file over 1 MiB that
    // would otherwise parse (1048577 spaces and "{}"), and nesting too deep to parse.
    const std::string damaged[] = {"not json", "[1,2]", "\"text\"",
                                   std::string(1024 * 1024 + 1, ' ') + "{}",
                                   std::string(100000, '[')};
    for (const std::string& content : damaged) {
        SCOPED_TRACE(content.substr(0, 16));
        ASSERT_TRUE(tarvo_test::WriteFile(RuntimePath(), content));
        // Clears the copy left by the case before, so the check below sees the one made from this
        // content.
        olm::CFileUtil::RemoveFile(RuntimePath() + ".bad");
        {
            // A new object per content, because the store is loaded at the first heartbeat; an
            // existing one would go on with the counts it holds.
            CMergePluginHeartbeat merge;
            // Sixty minutes are needed to reach a write. The result of exactly 60 shows that
            // nothing was taken over from the damaged file.
            RunZerevovMinutes(merge, 60);
        }
        // The old bytes are kept unchanged under the new name, so they can still be examined.
        EXPECT_EQ(tarvo_test::ReadFile(RuntimePath() + ".bad"), content);
        EXPECT_EQ(Compact(Parse(tarvo_test::ReadFile(RuntimePath()))),
                  R"({"zerevov":{"runtime":60,"version":"1.0"}})");
        EXPECT_TRUE(
            log.Has(3, "plugin_runtime.data unreadable, renamed to plugin_runtime.data.bad"));
    }
}

TEST_F(MergePluginHeartbeatTest, WrongTypedEntriesAreKeptAndALargeFileIsStillRead) {
    Json::Value file(Json::objectValue);
    // Each of the four is unusable in its own way: a negative count, a count as text, a version
    // that is an object, and an entry that is no object. The file as a whole stays valid, so it
    // must not be set aside.
    file["a"] = Parse(R"({"version":"1","runtime":-1})");
    file["b"] = Parse(R"({"version":"1","runtime":"60"})");
    file["c"] = Parse(R"({"version":{},"runtime":3})");
    file["d"] = "text";
    for (int i = 0; i < 400; ++i) { // far beyond 10240 bytes
        file["foreign_plugin_" + std::to_string(i)] = Parse(R"({"version":"9.9.9","runtime":120})");
    }
    // With 59 already stored, a single running minute reaches 60 and causes the write. The write
    // therefore follows the stored total, not the minutes counted since the process started.
    file["zerevov"] = Parse(R"({"version":"1.0","runtime":59})");
    ASSERT_TRUE(tarvo_test::WriteFile(RuntimePath(), file.toStyledString()));
    ASSERT_GT(file.toStyledString().size(), 10240u);

    CMergePluginHeartbeat merge;
    RunZerevovMinutes(merge, 1);
    EXPECT_EQ(merge.RunTimeForTest("a").runtime, 0u) << "a wrong-typed entry is not counted";
    // The whole file is compared: rewriting it may change the one counter and must carry over the
    // 400 foreign entries and the four unusable ones.
    Json::Value expected = file;
    expected["zerevov"]["runtime"] = 60;
    EXPECT_EQ(Parse(tarvo_test::ReadFile(RuntimePath())), expected);
    EXPECT_FALSE(olm::CFileUtil::IsExists(RuntimePath() + ".bad"));
}

TEST_F(MergePluginHeartbeatTest, HostileHeartbeatsAddNothingAndCrashNothing) {
    // They range from excessive nesting and a wrong root type to wrong member types. The last one
    // lacks its closing brace: had it been read as far as it goes, it would count a running minute
    // for "zerevov".
    const std::string texts[] = {
        std::string(200000, '['),
        "[]",
        "-1",
        R"({"data":{"data":[]}})",
        R"({"data":{"data":{"pluginName":"zerevov","state":-1,"version":{}}}})",
        R"({"data":{"data":{"pluginName":7}}})",
        "{\"data\":{\"data\":{\"pluginName\":\"zerevov\",\"state\":\"running\",\"version\":\"1\"}}",
    };
    CMergePluginHeartbeat merge;
    SendFirst(merge);
    int i = 0;
    for (const std::string& text : texts) {
        // A type of its own for each text, so none replaces another and all of them meet in one
        // message.
        merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_" + std::to_string(i++), text);
    }
    time.Advance(60000);
    std::vector<Json::Value> sent = TakeSent("T_MSG_PLUGIN_HEARTS");
    // The two are the fifth and sixth texts, whose members have wrong types but whose innermost
    // "data" is an object. With the loader entry that makes 3; there is no self-guard entry, as no
    // guard version is set.
    ASSERT_EQ(sent.size(), 1u);
    // Two kept their shape (an object innermost "data"); the rest add nothing.
    EXPECT_EQ(sent[0]["plugins"].size(), 3u);
    EXPECT_EQ(merge.RunTimeForTest("zerevov").runtime, 0u);
    EXPECT_TRUE(log.Has(3, "can not find string for key state"));
}

TEST_F(MergePluginHeartbeatTest, PendingTypesAndSizesAreBounded) {
    CMergePluginHeartbeat merge;
    SendFirst(merge);
    // 64 types of almost 1 MiB each: more than one frame can carry.
    const std::string big =
        R"({"data":{"data":{"pluginName":"p","blob":")" + std::string(1000 * 1000, 'x') + "\"}}}";
    // Each text is a little over 1000000 bytes, below the limit of 1048576 for one heartbeat, so
    // the number of types is the only limit met in this loop.
    for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(
            merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_" + std::to_string(100 + i), big));
    }
    // The 65th type is refused at the push, before its content matters.
    EXPECT_FALSE(merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_NEW", Heartbeat("n")));
    EXPECT_TRUE(log.Has(
        3, "plugin heartbeat source count exceeds limit, drop msg type: T_MSG_PLUGIN_HEART_NEW"));
    EXPECT_TRUE(merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_100", big))
        << "a known type replaces";
    // The size limit holds for a known type too; the heartbeat waiting under it is not lost, as
    // the 62 left out below still count it.
    EXPECT_FALSE(
        merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_100", std::string(1024 * 1024 + 1, ' ')));
    EXPECT_TRUE(log.Has(3, "plugin heartbeat of 1048577 bytes refused"));

    time.Advance(60000);
    // Taken raw instead of through TakeSent(), because the size of the text itself is checked.
    std::vector<Sent> sent = transmit->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].data.size(), 2u * 1024 * 1024);
    // Two heartbeats take about 2.0 million of the 2097152 bytes, and a third would exceed them.
    // That leaves 64 - 2 = 62 out, while the small loader entry still finds room.
    EXPECT_EQ(Parse(sent[0].data)["plugins"].size(), 2u + 1u) << "two fit, then the loader entry";
    EXPECT_EQ(log.Lines("heartbeats left out").size(), 1u);
    EXPECT_TRUE(log.Has(3, "merged plugin heartbeat full, 62 heartbeats left out"));
}

TEST_F(MergePluginHeartbeatTest, AHeartbeatOfManyWideCharactersThatFitsIsSent) {
    CMergePluginHeartbeat merge;
    SendFirst(merge);
    // 600,000 bytes of CJK, written as 1.2 MB of \u escapes: within the bound.
    std::string wide;
    for (int i = 0; i < 200000; ++i) {
        wide += "\xe4\xb8\xad";
    }
    ASSERT_TRUE(merge.PushPluginHearbeatMsg("T_MSG_PLUGIN_HEART_WIDE",
                                            R"({"data":{"data":{"pluginName":"wide","blob":")" +
                                                wide + "\"}}}"));
    time.Advance(60000);
    std::vector<Sent> sent = transmit->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(sent[0].data.size(), 1200000u);
    EXPECT_EQ(PluginNames(Parse(sent[0].data)).front(), "wide");
    EXPECT_FALSE(log.Has(3, "merged plugin heartbeat full, 1 heartbeats left out")) << log.All();
}

} // namespace
} // namespace heartbeat_test
