#include <sqlite3.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/SessionStatus.h"
#include "session/NetWorkFixture.h"
#include "session/SendSpool.h"

namespace {

using namespace session_test;

const std::string kSpoolConfig = std::string(kThreeDomains) + "new_mode=1\nspool_mb=1\n";

class NetWorkSpoolTest : public NetWorkFixture {
  protected:
    // Rows in the spool file as another reader sees them: committed ones only.
    int64_t CommittedRows() {
        sqlite3* db = nullptr;
        const std::string path = AppDir() + "/spool/" + CSendSpool::kFileName;
        int64_t rows = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            const char* sql = "SELECT (SELECT count(*) FROM queue_0) + (SELECT count(*) FROM"
                              " queue_1) + (SELECT count(*) FROM queue_2) + (SELECT count(*)"
                              " FROM queue_3) + (SELECT count(*) FROM queue_4)";
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                rows = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return rows;
    }

    std::vector<std::string> SentTypes() {
        std::vector<std::string> types;
        for (const std::string& bytes : fake.Writes()) {
            types.push_back(EnvelopeMember(ParseSentFrame(bytes).envelope, "type"));
        }
        return types;
    }
};

TEST_F(NetWorkSpoolTest, AcceptedMessagesAreCommittedBeforeTheCallReturns) {
    Create(kSpoolConfig);
    struct Case {
        const char* type;
        bool dropOnDisconnect;
        int64_t rowsAfter;
    } cases[] = {
        {"T_MSG_EVENT", false, 1},         {"T_MSG_SUBPROCESS", false, 2},
        {"T_MSG_EVENT", true, 2},          // must not outlive the connection
        {"T_MSG_PLUGIN_HEARTS", false, 2}, // restates the present
        {"T_MSG_MSG_STAT_INFO", false, 2},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(
            net->SendNetMessage(c.type, "{}", "", enNetQueuePriority(2), c.dropOnDisconnect));
        EXPECT_EQ(CommittedRows(), c.rowsAfter) << c.type << " " << c.dropOnDisconnect;
    }
}

// The messages of one IPC batch are one spool transaction, committed before the
// call that answers them returns; a message that is not spooled keeps its place.
TEST_F(NetWorkSpoolTest, AnIpcBatchIsOneCommitMadeBeforeItIsAnswered) {
    Create(kSpoolConfig);
    std::vector<IpcMsgInfo> msgs(5);
    for (size_t i = 0; i < msgs.size(); ++i) {
        msgs[i].strSender = "batcher";
        msgs[i].strType = "T_MSG_LOCAL";
        msgs[i].strData = "{\"type\":\"T_MSG_LOCAL\",\"n\":" + std::to_string(i) + "}";
    }
    msgs[3].bWithObjId = true;
    msgs[3].strType = "T_MSG_OBJ";
    msgs[3].strObjId = "pod-1";
    msgs[3].nPriority = 3;
    msgs[4].strData.clear(); // refused: empty
    std::vector<const IpcMsgInfo*> batch;
    for (const IpcMsgInfo& msg : msgs) {
        batch.push_back(&msg);
    }
    const uint64_t commitsBefore = net->SendBufferForTest().SpoolCommitsForTest();
    std::vector<IpcMsgResult> results;
    net->IpcRecvMsgs(batch, results);
    EXPECT_EQ(results, (std::vector<IpcMsgResult>{IpcMsgResult::kQueued, IpcMsgResult::kQueued,
                                                  IpcMsgResult::kQueued, IpcMsgResult::kQueued,
                                                  IpcMsgResult::kEmpty}));
    EXPECT_EQ(CommittedRows(), 4);
    EXPECT_EQ(net->SendBufferForTest().SpoolCommitsForTest() - commitsBefore, 1u);
}

// A restart restores the spool before the first login; after it, the restored
// messages leave in their order, and once sent they leave the spool.
TEST_F(NetWorkSpoolTest, ARestartedModuleSendsWhatTheLastOneAccepted) {
    Create(kSpoolConfig);
    for (const char* type : {"T_MSG_A", "T_MSG_B", "T_MSG_C"}) {
        ASSERT_TRUE(net->SendNetMessage(type, "{}", "", enNetQueuePriority(3), false));
    }
    net.reset();
    Create(kSpoolConfig);
    EXPECT_EQ(net->SendBufferForTest().SpoolStats().restored, 3u);
    ConnectAndLogIn();
    for (int i = 0; i < 4; ++i) {
        net->RunLoopOnce(100);
    }
    EXPECT_EQ(SentTypes(), (std::vector<std::string>{"T_MSG_A", "T_MSG_B", "T_MSG_C"}));
    EXPECT_EQ(CommittedRows(), 0);
    EXPECT_EQ(net->SendBufferForTest().SpoolStats().replayed, 3u);
}

// The network thread's passes put the spool's figures into the status record.
TEST_F(NetWorkSpoolTest, PassesReportTheSpoolToTheStatusRecord) {
    CSessionStatus* status = UseStatusRecord();
    Create(kSpoolConfig);
    ASSERT_TRUE(net->SendNetMessage("T_MSG_EVENT", "12345", "", enNetQueuePriority(3), false));
    for (int i = 0; i < 20; ++i) {
        net->RunLoopOnce(100);
    }
    const CSessionStatus::stSnapshot s = status->Snapshot();
    EXPECT_TRUE(s.spoolOn);
    EXPECT_EQ(s.spoolCount[3], 1u);
    EXPECT_EQ(s.spoolBytes[3], std::string("T_MSG_EVENT12345").size());
}

TEST_F(NetWorkSpoolTest, ARefusedSpoolDirectoryLeavesTheBufferInMemory) {
    ASSERT_EQ(::symlink(AppDir().c_str(), (AppDir() + "/spool").c_str()), 0);
    Create(kSpoolConfig);
    EXPECT_FALSE(net->SendBufferForTest().HasSpool());
    EXPECT_TRUE(net->SendNetMessage("T_MSG_EVENT", "{}", "", enNetQueuePriority(2), false));
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 1u);
}

} // namespace
