// The send spool's facts in the status record, `tarvo-ipc status` and the metrics file.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "host/MetricsFile.h"
#include "host/SessionStatus.h"

namespace {

CSessionStatus::stSnapshot WithSpool() {
    CSessionStatus::stSnapshot spool;
    spool.spoolOn = true;
    spool.spoolCount[2] = 7;
    spool.spoolBytes[2] = 7168;
    spool.spoolOldestAgeSec = 95;
    spool.spoolRestored = 5;
    spool.spoolReplayed = 3;
    spool.spoolDroppedFull = 2;
    spool.spoolDroppedAged = 1;
    spool.spoolWriteFailed = 4;
    CSessionStatus status;
    status.SetSpool(spool);
    return status.Snapshot();
}

TEST(SpoolStatus, TextJsonAndMetricsCarryTheSpoolOnlyWhileItIsOn) {
    const CSessionStatus::stSnapshot on = WithSpool();
    const std::string text = CSessionStatus::ToText(on, {});
    for (const char* line :
         {"spool messages: 0=0 1=0 2=7 3=0 4=0\n", "spool bytes: 0=0 1=0 2=7168 3=0 4=0\n",
          "spool oldest age: 95 s\n", "spool restored: 5\n", "spool replayed: 3\n",
          "spool dropped spool_full: 2\n", "spool dropped aged: 1\n", "spool write failed: 4\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    rapidjson::Document doc;
    doc.Parse(CSessionStatus::ToJson(on, {}).c_str());
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_TRUE(doc.HasMember("spool"));
    EXPECT_EQ(doc["spool"]["messages"][2].GetInt(), 7);
    EXPECT_EQ(doc["spool"]["bytes"][2].GetInt(), 7168);
    EXPECT_EQ(doc["spool"]["oldest_age_seconds"].GetInt(), 95);
    EXPECT_EQ(doc["spool"]["dropped_spool_full"].GetInt(), 2);
    EXPECT_EQ(doc["spool"]["write_failed"].GetInt(), 4);
    const std::string metrics = CMetricsFile::Render(on, 0, 0);
    for (const char* sample :
         {"tarvo_spool_messages{priority=\"2\"} 7\n", "tarvo_spool_bytes{priority=\"2\"} 7168\n",
          "tarvo_spool_oldest_age_seconds 95\n", "tarvo_spool_restored_total 5\n",
          "tarvo_spool_replayed_total 3\n", "tarvo_spool_dropped_total{reason=\"spool_full\"} 2\n",
          "tarvo_spool_dropped_total{reason=\"aged\"} 1\n",
          "tarvo_spool_write_failures_total 4\n"}) {
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    }

    const CSessionStatus::stSnapshot off;
    EXPECT_EQ(CSessionStatus::ToText(off, {}).find("spool"), std::string::npos);
    EXPECT_EQ(CSessionStatus::ToJson(off, {}).find("spool"), std::string::npos);
    EXPECT_EQ(CMetricsFile::Render(off, 0, 0).find("spool"), std::string::npos);
}

} // namespace
