// Rules of the session that a one-line change would otherwise break unnoticed:
// the pass's send budget, what a reconnect resets, when periodic logins go, what
// the queue refuses, a body that decrypts to nothing, a real login response, and
// the first connect's wait for the host's addresses.
#include <chrono>
#include <string>

#include "protocol/SessionKey.h"
#include "session/NetWorkFixture.h"
#include "support/TestRsaKey.h"

namespace session_test {
namespace {

using codec_test::LogCapture;
using namespace std::chrono_literals;

class SessionRulesTest : public NetWorkFixture {};

TEST_F(SessionRulesTest, APassSendsAtMostTwoFrames) {
    Create();
    ConnectAndLogIn();
    for (const char* type : {"T_MSG_A", "T_MSG_B", "T_MSG_C"}) {
        ASSERT_TRUE(net->SendNetMessage(type, "payload", "", enNetQueuePriority(1), false));
    }
    net->RunLoopOnce(100);
    EXPECT_EQ(fake.WriteCount(), 2u);
    net->RunLoopOnce(100);
    EXPECT_EQ(fake.WriteCount(), 3u);
}

// An empty type or empty data is refused before it is queued: nothing is queued,
// the legacy drop count stays, and the refusal is counted for its priority.
TEST_F(SessionRulesTest, EmptyTypeOrDataIsRefusedBeforeItIsQueued) {
    Create();
    EXPECT_FALSE(net->SendNetMessage("", "data", "", enNetQueuePriority(1), false));
    EXPECT_FALSE(net->SendNetMessage("T_MSG_A", "", "", enNetQueuePriority(1), false));
    EXPECT_FALSE(net->SendNetObjMessage("", "data", "obj", "", enNetQueuePriority(1), false));
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u);
    EXPECT_EQ(net->SendBufferForTest().FetchAndClearDropCount(), 0u);
    const CTcpMessageBuffer::stPriorityCounts counts = net->SendBufferForTest().CountsOf(1);
    EXPECT_EQ(counts.submitted, 3u);
    EXPECT_EQ(counts.dropped[CTcpMessageBuffer::kDropEmpty], 3u);
}

// The receive count is per connection: it decides whether a loss was passive and
// whether the next domain is tried.
TEST_F(SessionRulesTest, EachConnectStartsTheReceiveCountAgain) {
    Create();
    ConnectAndLogIn();
    fake.Push(ServerFrame(PlainEnvelope("T_MSG_HELLO")));
    net->RunLoopOnce(100);
    ASSERT_EQ(net->RecvMsgCountForTest(), 1u);
    net->DisConnect(false);
    ASSERT_TRUE(net->Connect());
    EXPECT_EQ(net->RecvMsgCountForTest(), 0u);
}

// A frame body made of one block of padding decrypts to no bytes: it is dropped
// as undecryptable, never handed on empty.
TEST_F(SessionRulesTest, ABodyThatDecryptsToNothingIsDropped) {
    Create();
    ConnectAndLogIn();
    std::string padded;
    ASSERT_TRUE(codec_test::RuntimeAes(true, std::string(16, '\x10'), kDefaultKey, padded));
    const std::string body = olm::CAlgorithmUtil::toBase64(padded.substr(0, 16));
    LogCapture log;
    fake.Push(Header(12, static_cast<int32_t>(body.size())) + body);
    net->RunLoopOnce(100);
    EXPECT_TRUE(log.Has(2, "DecryptWithAes Protocol Fail"));
    EXPECT_EQ(net->RecvMsgCountForTest(), 0u);
    EXPECT_TRUE(net->IsConnect());
}

TEST_F(SessionRulesTest, PeriodicLoginsGoOnlyWhileConnected) {
    tarvo_test::TestRsaKey serverKey;
    ASSERT_TRUE(serverKey.valid());
    Create();
    ASSERT_TRUE(serverKey.WritePublicKeyPem(m_appDir.file("conf/server_public.pem")));
    const int64_t fiveHoursMs = 5LL * 3600 * 1000;
    time.Advance(fiveHoursMs + 1000);
    __SendMessage queued;
    EXPECT_FALSE(net->SendBufferForTest().PeekFirstMsg(queued, 0) &&
                 queued.strType == "T_MSG_LOGIN")
        << "disconnected: no login";

    ConnectAndLogIn();
    time.Advance(fiveHoursMs + 1000);
    __SendMessage login;
    ASSERT_TRUE(net->SendBufferForTest().PeekFirstMsg(login, 0)) << "connected: a login";
    EXPECT_EQ(login.strType, "T_MSG_LOGIN");
}

// The login response the server sends, through the frame loop, the dispatch thread
// and the login handler: the session key is installed and the gate opens.
TEST_F(SessionRulesTest, ARealLoginResponseInstallsTheSessionKeyAndOpensTheGate) {
    tarvo_test::TestRsaKey serverKey;
    ASSERT_TRUE(serverKey.valid());
    Create(std::string(kThreeDomains) + "new_mode=0\n");
    ASSERT_TRUE(serverKey.WritePublicKeyPem(m_appDir.file("conf/server_public.pem")));
    ASSERT_TRUE(net->Connect());
    net->RunLoopOnce(100);
    ASSERT_EQ(fake.WriteCount(), 1u);
    const std::string data = EnvelopeMember(ParseSentFrame(fake.Writes()[0]).envelope, "data");
    codec_test::Bytes clientKey;
    ASSERT_TRUE(serverKey.OpenSealed(
        codec_test::ToBytes(olm::CAlgorithmUtil::fromBase64(EnvelopeMember(data, "ck"))),
        clientKey));
    ASSERT_TRUE(net->SendNetMessage("T_MSG_REPORT", "after", "", enNetQueuePriority(1), false));
    net->RunLoopOnce(100);
    ASSERT_EQ(fake.WriteCount(), 1u) << "the gate holds until the response";

    std::string serverPart;
    for (int i = 0; i < 32; ++i) {
        serverPart.push_back(static_cast<char>(200 - i));
    }
    codec_test::Bytes sealedPart;
    ASSERT_TRUE(serverKey.SealForModule(codec_test::ToBytes(serverPart), sealedPart));
    const std::string response = "{\"code\":0,\"sk\":\"" +
                                 olm::CAlgorithmUtil::toBase64(codec_test::ToString(sealedPart)) +
                                 "\"}";
    fake.Push(ServerFrame(PlainEnvelope("T_MSG_LOGIN_RSP", response)));
    net->RunLoopOnce(100);

    ASSERT_TRUE(tarvo_test::WaitFor([] {
        return !CProtocolKey::GetInstance()->IsWaitForLoginKey();
    })) << "the handler cleared the login wait";
    EXPECT_EQ(CProtocolKey::GetInstance()->GetProtocolKey(),
              CSessionKey::Derive(codec_test::ToString(clientKey), serverPart));
    bool reportSent = false;
    for (int pass = 0; pass < 5 && !reportSent; ++pass) {
        net->RunLoopOnce(100);
        for (const std::string& frame : fake.Writes()) {
            reportSent = reportSent ||
                         EnvelopeMember(ParseSentFrame(frame).envelope, "type") == "T_MSG_REPORT";
        }
    }
    EXPECT_TRUE(reportSent) << "the message held by the gate leaves";
}

// The first Connect of the process waits until the host reports an address (here
// after one empty answer); later ones do not ask.
TEST_F(SessionRulesTest, TheFirstConnectWaitsForTheHostsAddresses) {
    CNetWork::ResetProcessStateForTest(true);
    hostConfig->emptyAnswers = 1;
    Create();
    LogCapture log;
    ASSERT_TRUE(net->Connect());
    EXPECT_TRUE(log.Has(4, "start wait dns work"));
    EXPECT_TRUE(log.Has(4, "dns work ok"));
    EXPECT_GE(hostConfig->calls.load(), 2) << "asked again after the empty answer";

    net->DisConnect(false);
    LogCapture again;
    ASSERT_TRUE(net->Connect());
    EXPECT_FALSE(again.Has(4, "start wait dns work"));
}

} // namespace
} // namespace session_test
