// The session's changes, each told once: logged in, lost with its reason and the
// next attempt, a connect failure with address, port and error; and the host's
// status record kept in step.
#include <cerrno>
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include "host/SessionStatus.h"
#include "olm/TimeUtil.h"
#include "session/NetWorkFixture.h"
#include "support/LogCapture.h"

namespace session_test {
namespace {

using olm::CTcpClientSession;

class SessionChangeTest : public NetWorkFixture {
  protected:
    void SetUp() override {
        NetWorkFixture::SetUp();
        status = UseStatusRecord();
    }

    // Start, the login answered, and one message from the server (so a loss is
    // not a "passive" one).
    void StartLoggedIn() {
        ASSERT_TRUE(net->Start());
        // Joining the first connect makes sure its outcome is settled before the loop passes below
        // run on the test's own thread.
        net->JoinFirstConnectForTest();
        net->SetReconnectDelayForTest(60);
        net->RunLoopOnce(100); // the login goes out
        // Clearing the wait flag stands in for a login response; the next pass sees it and reports
        // the login.
        CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
        net->RunLoopOnce(100);
        fake.Push(ServerFrame(PlainEnvelope("T_MSG_HELLO")));
        net->RunLoopOnce(100);
    }

    // The "next attempt in N s" of the loss line, or -1.
    int AnnouncedDelay(tarvo_test::LogCapture& log) {
        std::smatch m;
        // The filter on " lost: " matters because a connect failure line also carries "next
        // attempt in". The first match wins, and -1 stays distinct from 0, which is a real answer
        // meaning at once.
        for (const std::string& line : log.Lines(" lost: ")) {
            if (std::regex_search(line, m, std::regex("next attempt in ([0-9]+) s"))) {
                return std::stoi(m[1]);
            }
        }
        return -1;
    }

    CSessionStatus* status = nullptr;
};

TEST_F(SessionChangeTest, LoginIsToldOnceWithServerAndAddress) {
    tarvo_test::LogCapture log;
    Create();
    StartLoggedIn();
    EXPECT_EQ(log.Lines("logged in to 10.0.0.1:9000 (10.0.0.1)").size(), 1u) << log.All();
    EXPECT_TRUE(log.Has(4, "logged in to 10.0.0.1:9000 (10.0.0.1)"));
    const CSessionStatus::stSnapshot s = status->Snapshot();
    EXPECT_EQ(s.state, CSessionStatus::STATE_LOGGED_IN);
    EXPECT_EQ(s.domain, "10.0.0.1");
    EXPECT_EQ(s.port, 9000);
    EXPECT_EQ(s.address, "10.0.0.1");
    EXPECT_GT(s.lastLogin, 0);
    EXPECT_EQ(s.sent[0], 1u) << "the login";
    // The periodic login (five hours on) answered again: no second line.
    const std::size_t writes = fake.WriteCount();
    // Five hours plus one second, 18,001,000 ms, so the login is past due rather than exactly on
    // the limit.
    time.Advance(5 * 3600 * 1000LL + 1000);
    net->RunLoopOnce(100);
    // Without this check the single log line below would prove nothing, since a login that never
    // went out is not told twice either.
    ASSERT_GT(fake.WriteCount(), writes) << "the login went out again";
    CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
    net->RunLoopOnce(100);
    EXPECT_EQ(log.Lines("logged in to").size(), 1u) << log.All();
}

enum class Loss {
    kPeerClose,
    kWriteFailure,
    kReadFailure,
    kSilentServer,
    kBadFrame,
    kNoLoginAnswer
};

struct LossCase {
    Loss loss;
    // The exact text expected in the record's lastError and in the log line.
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LossCase; failures then show the reason instead of raw bytes.
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.reason;
}

class SessionLossTest : public SessionChangeTest, public ::testing::WithParamInterface<LossCase> {
  protected:
    void Lose(Loss loss) {
        switch (loss) {
        case Loss::kPeerClose:
            fake.PushClose();
            net->RunLoopOnce(100);
            break;
        case Loss::kWriteFailure:
            fake.FailWrites(true, EPIPE);
            net->SendNetMessage("T_MSG_X", "{}", "", static_cast<enNetQueuePriority>(2), false);
            net->RunLoopOnce(100);
            fake.FailWrites(false);
            break;
        case Loss::kReadFailure:
            fake.FailReads(ECONNRESET);
            net->RunLoopOnce(100);
            break;
        case Loss::kBadFrame:
            fake.Push(Header(12, -5));
            net->RunLoopOnce(100);
            break;
        case Loss::kNoLoginAnswer: // the hourly login, never answered
            time.Advance(5 * 3600 * 1000LL + 1000);
            net->RunLoopOnce(100);
            time.Advance(60000);
            net->RunLoopOnce(100);
            break;
        case Loss::kSilentServer:
            for (int i = 0; i < 1300 && net->IsConnect(); ++i) {
                net->RunLoopOnce(1000);
            }
            break;
        }
    }
};

std::string LossName(const ::testing::TestParamInfo<LossCase>& info) {
    static const char* const names[] = {"PeerClose",    "WriteFailure", "ReadFailure",
                                        "SilentServer", "BadFrame",     "NoLoginAnswer"};
    return names[static_cast<int>(info.param.loss)];
}

TEST_P(SessionLossTest, IsToldWithItsReasonAndTheTrueNextAttempt) {
    tarvo_test::LogCapture log;
    Create();
    StartLoggedIn();
    Lose(GetParam().loss);
    ASSERT_FALSE(net->IsConnect());
    EXPECT_EQ(status->Snapshot().state, CSessionStatus::STATE_DISCONNECTED);
    EXPECT_EQ(status->Snapshot().lastError, GetParam().reason);
    EXPECT_EQ(status->Snapshot().reconnects, 1u);
    const int64_t dueAtLoss = status->Snapshot().nextAttempt;

    // The line comes with the reconnect timer's next pass; the attempt then
    // follows after exactly the seconds it announced, which the record said
    // from the loss on.
    const std::size_t attempts = fake.ConnectAttempts().size();
    time.Advance(1000);
    EXPECT_TRUE(log.Has(3, std::string("session to 10.0.0.1:9000 (10.0.0.1) lost: ") +
                               GetParam().reason + "; next attempt in "))
        << log.All();
    const int announced = AnnouncedDelay(log);
    ASSERT_GT(announced, 1) << "a session that heard its server waits the random delay";
    EXPECT_EQ(status->Snapshot().nextAttempt - olm::CTimeUtil::GetCurrentDataTime(), announced);
    EXPECT_EQ(dueAtLoss, status->Snapshot().nextAttempt) << "no \"never\" before the line";
    int waited = 0;
    while (fake.ConnectAttempts().size() == attempts && waited < 400) {
        time.Advance(1000);
        ++waited;
    }
    EXPECT_EQ(waited, announced);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SessionLossTest,
    ::testing::Values(LossCase{Loss::kPeerClose, "closed by the server"},
                      LossCase{Loss::kWriteFailure, "write failed (write: Broken pipe)"},
                      LossCase{Loss::kReadFailure, "read failed (read: Connection reset by peer)"},
                      LossCase{Loss::kSilentServer, "silent for ten minutes"},
                      LossCase{Loss::kBadFrame, "unreadable frame from the server"},
                      LossCase{Loss::kNoLoginAnswer, "no usable login answer within 60 s"}),
    LossName);

TEST_F(SessionChangeTest, ALoginAnswerWhoseKeyDoesNotOpenEndsTheSessionSixtySecondsAfterTheLogin) {
    tarvo_test::LogCapture log;
    Create(std::string(kThreeDomains) + "new_mode=0\n"); // the answer's key must open
    ASSERT_TRUE(net->Start());
    net->JoinFirstConnectForTest();
    net->RunLoopOnce(100); // the login is written
    ASSERT_EQ(fake.WriteCount(), 1u);
    time.Advance(1000);
    fake.Push(ServerFrame(PlainEnvelope("T_MSG_LOGIN_RSP", R"({"sk":"bm90IHNlYWxlZA=="})")));
    net->RunLoopOnce(100);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return log.Has(2, "SetProtocolKey Fail"); }));

    time.Advance(58999);
    net->RunLoopOnce(100);
    EXPECT_TRUE(net->IsConnect()) << "59.999 s after the login";
    time.Advance(1);
    net->RunLoopOnce(100);
    EXPECT_FALSE(net->IsConnect());
    EXPECT_TRUE(log.Has(2, "no usable login answer within 60 s, disconnect")) << log.All();
    EXPECT_EQ(status->Snapshot().lastError, "no usable login answer within 60 s");
}

TEST_F(SessionChangeTest, ALossBeforeTheServerSaidAnythingIsRetriedAtOnce) {
    tarvo_test::LogCapture log;
    Create();
    ASSERT_TRUE(net->Start());
    net->JoinFirstConnectForTest();
    fake.PushClose();
    net->RunLoopOnce(100);
    const std::size_t attempts = fake.ConnectAttempts().size();
    time.Advance(1000);
    // A delay of 0 is announced and acted on in the same tick, hence the one extra attempt below
    // without advancing the clock again.
    EXPECT_EQ(AnnouncedDelay(log), 0) << log.All();
    EXPECT_EQ(fake.ConnectAttempts().size(), attempts + 1);
}

// The record names why a session that connected ended before a login: the
// key that could not be read, or a server closing on the login it was sent.
// Either way it says when the next attempt is due.
class SessionBeforeLoginTest : public SessionChangeTest {
  protected:
    CSessionStatus::stSnapshot ConnectAndClose(const std::string& config) {
        Create(std::string(kThreeDomains) + config);
        EXPECT_TRUE(net->Start());
        net->JoinFirstConnectForTest();
        net->RunLoopOnce(100); // the login goes out
        fake.PushClose();
        net->RunLoopOnce(100);
        EXPECT_FALSE(net->IsConnect());
        const CSessionStatus::stSnapshot s = status->Snapshot();
        EXPECT_EQ(s.state, CSessionStatus::STATE_DISCONNECTED);
        EXPECT_GT(s.nextAttempt, olm::CTimeUtil::GetCurrentDataTime());
        return s;
    }
};

TEST_F(SessionBeforeLoginTest, AnUnreadableServerKeyIsTheCause) {
    EXPECT_EQ(ConnectAndClose("server_public_key=/nonexistent/key.pem\n").lastError,
              "server public key /nonexistent/key.pem cannot be read: No such file or directory");
}

TEST_F(SessionBeforeLoginTest, AServerClosingOnTheLoginRefusedIt) {
    EXPECT_EQ(ConnectAndClose("").lastError,
              "login refused: closed by the server after the login (or the server expects TLS: "
              "t_srv_tls)");
}

TEST_F(SessionChangeTest, ConnectFailureNamesAddressPortAndError) {
    tarvo_test::LogCapture log;
    Create("t_srv_domain=10.0.0.1\nt_srv_port=9000\n");
    // Must come before Start, which sets off the first connect; Start still returns true when that
    // connect fails.
    fake.SetDefaultConnectResult(false);
    EXPECT_TRUE(net->Start());
    net->JoinFirstConnectForTest();
    EXPECT_TRUE(log.Has(3, "connect to 10.0.0.1 (address 10.0.0.1, port 9000) failed: "
                           "Connection refused; next attempt in "))
        << log.All();
    const CSessionStatus::stSnapshot s = status->Snapshot();
    EXPECT_EQ(s.state, CSessionStatus::STATE_DISCONNECTED);
    EXPECT_EQ(s.lastError, "connect to 10.0.0.1:9000 failed: Connection refused");
    EXPECT_GT(s.nextAttempt, 0);
}

// The record's counts are the buffer's, by priority and reason: what was sent,
// refused when queued (too large, empty) and dropped at a disconnect.
TEST_F(SessionChangeTest, TheRecordCountsSentRefusedAndDroppedByPriority) {
    Create(std::string(kThreeDomains) + "new_mode=0\n"); // a classic frame's size is refused

    StartLoggedIn();
    ASSERT_TRUE(net->SendNetMessage("T_MSG_A", "payload", "", enNetQueuePriority(1), false));
    // Each refusal uses its own priority, so a count booked under the wrong reason or priority
    // shows up in the checks below.
    EXPECT_FALSE(net->SendNetMessage("T_MSG_A", std::string(6 * 1024 * 1024, 'x'), "",
                                     enNetQueuePriority(2), false));
    EXPECT_FALSE(net->SendNetMessage("T_MSG_A", "", "", enNetQueuePriority(3), false));
    net->RunLoopOnce(100);
    net->DisConnect(false);
    // Queued while disconnected. The last argument decides their fate: true lets a disconnect drop
    // T_MSG_B, false keeps T_MSG_C.
    ASSERT_TRUE(net->SendNetMessage("T_MSG_B", "payload", "", enNetQueuePriority(4), true));
    ASSERT_TRUE(net->SendNetMessage("T_MSG_C", "payload", "", enNetQueuePriority(4), false));
    ASSERT_TRUE(net->Connect());
    // No loop pass runs between connect and disconnect, so neither message can be sent first and
    // sent[0] stays at the one login.
    net->DisConnect(false);
    net->RunLoopOnce(100);

    const CSessionStatus::stSnapshot s = status->Snapshot();
    EXPECT_EQ(s.sent[0], 1u) << "the login";
    EXPECT_EQ(s.sent[1], 1u);
    EXPECT_EQ(s.dropped[CSessionStatus::DROP_OVERSIZE][2], 1u);
    EXPECT_EQ(s.dropped[CSessionStatus::DROP_EMPTY][3], 1u);
    EXPECT_EQ(s.dropped[CSessionStatus::DROP_DISCONNECT][4], 1u);
    uint64_t total = 0;
    // Summing every reason and priority catches drops booked in an unexpected cell: one oversize,
    // one empty and one at the disconnect make 3.
    for (const auto& reason : s.dropped) {
        for (uint64_t n : reason) {
            total += n;
        }
    }
    EXPECT_EQ(total, 3u) << "T_MSG_C stays queued";
}

// The record is copied only when a count changed: every kind of change still
// reaches it at the next pass, after passes that changed nothing.
TEST_F(SessionChangeTest, EachCountChangeReachesTheRecordAtTheNextPass) {
    Create();
    StartLoggedIn();
    net->RunLoopOnce(100);

    EXPECT_FALSE(net->SendNetMessage("T_MSG_A", "", "", enNetQueuePriority(3), false));
    net->RunLoopOnce(100);
    EXPECT_EQ(status->Snapshot().dropped[CSessionStatus::DROP_EMPTY][3], 1u) << "a refusal";

    ASSERT_TRUE(net->SendNetMessage("T_MSG_A", "payload", "", enNetQueuePriority(1), false));
    net->RunLoopOnce(100); // copies, then sends
    net->RunLoopOnce(100);
    EXPECT_EQ(status->Snapshot().sent[1], 1u) << "a send";

    ASSERT_TRUE(net->SendNetMessage("T_MSG_B", "payload", "", enNetQueuePriority(4), true));
    net->DisConnect(false);
    net->RunLoopOnce(100);
    EXPECT_EQ(status->Snapshot().dropped[CSessionStatus::DROP_DISCONNECT][4], 1u)
        << "a drop at a disconnect";
}

} // namespace
} // namespace session_test
