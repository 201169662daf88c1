// The frame loop: what the module writes (login first, the login gate, retries)
// and how the reader treats bytes as they arrive.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/NetWorkFixture.h"
#include "support/TestRsaKey.h"

namespace session_test {
namespace {

using codec_test::LogCapture;

// Two bytes of type 1 in network order, then a four-byte length of 0. The explicit size is needed
// because the literal contains zero bytes, at the first of which a plain C string would end.
const std::string kKeepAliveAnswer("\x00\x01\x00\x00\x00\x00", 6);

// Starts a test from a session that is past its login, with the login gate open and the fake's
// writes cleared, so that whatever is written afterwards comes from the test's own steps.
class NetWorkFrameLoopTest : public NetWorkFixture {
  protected:
    // The extra text replaces the default new_mode line rather than adding to it, so a caller that
    // passes its own must set the mode itself.
    void CreateConnected(const std::string& extraConfig = "new_mode=1\n") {
        Create(std::string(kThreeDomains) + extraConfig);
        ConnectAndLogIn();
    }
};

// Records the payloads the dispatch thread hands to it.
class RecordingHandler : public IProtocolHandler {
  public:
    void handler(const std::string& payload) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payloads.push_back(payload);
    }
    // Returns a copy made under the lock, so a test can inspect it while the dispatch thread goes
    // on adding payloads.
    std::vector<std::string> Payloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_payloads;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_payloads; // guarded by m_mutex
};

// Plays the server's part with a private key of its own: it opens the sealed client key from the
// login and compares it with the key the module holds. Both modes run, because they frame the same
// login differently.
TEST_F(NetWorkFrameLoopTest, TheLoginLeavesFirstWithItsClientKeySealedForTheServer) {
    tarvo_test::TestRsaKey serverKey;
    ASSERT_TRUE(serverKey.valid());
    for (const bool newMode : {false, true}) {
        fake.ClearWrites();
        Create(std::string(kThreeDomains) + (newMode ? "new_mode=1\n" : "new_mode=0\n"));
        // Replaces the key file written by SetUp. This has to happen before Connect, which reads
        // the file on each attempt.
        ASSERT_TRUE(serverKey.WritePublicKeyPem(m_appDir.file("conf/server_public.pem")));
        // This message is queued earlier and at priority 0, the same as the login, so neither age
        // nor priority explains why the login goes first.
        ASSERT_TRUE(
            net->SendNetMessage("T_MSG_EARLY", "queued before", "", enNetQueuePriority(0), false));
        ASSERT_TRUE(net->Connect());
        net->RunLoopOnce(100);

        ASSERT_EQ(fake.WriteCount(), 1u) << "only the login leaves before its response";
        const SentFrame login = ParseSentFrame(fake.Writes()[0]);
        // Type 14 carries the envelope as plain Base64, while type 12 encrypts it under the
        // default key first. ParseSentFrame undoes either one according to the type.
        EXPECT_EQ(login.type, newMode ? 14 : 12);
        // The length in the header counts the body alone, without the six header bytes.
        EXPECT_EQ(static_cast<std::size_t>(login.length), fake.Writes()[0].size() - 6);
        EXPECT_EQ(EnvelopeMember(login.envelope, "type"), "T_MSG_LOGIN");
        EXPECT_EQ(EnvelopeMember(login.envelope, "safe_mode"), "0");
        EXPECT_EQ(EnvelopeMember(login.envelope, "ip"), "10.1.2.3") << "a private host address";
        const std::string data = EnvelopeMember(login.envelope, "data");
        // In classic mode the member is absent, which EnvelopeMember reports as an empty string.
        EXPECT_EQ(EnvelopeMember(data, "key_mode"), newMode ? "1" : "");

        codec_test::Bytes clientKey;
        const std::string sealed = olm::CAlgorithmUtil::fromBase64(EnvelopeMember(data, "ck"));
        ASSERT_TRUE(serverKey.OpenSealed(codec_test::ToBytes(sealed), clientKey));
        EXPECT_EQ(codec_test::ToString(clientKey), CProtocolKey::GetInstance()->GetProtocolKey());
        EXPECT_TRUE(CProtocolKey::GetInstance()->IsWaitForLoginKey());
        net.reset();
        // The protocol key is a singleton that outlives the session. Without the reset, the second
        // mode would start with the key and the waiting state of the first.
        CProtocolKey::GetInstance()->ResetForTest();
    }
}

TEST_F(NetWorkFrameLoopTest, OtherMessagesWaitInTheBufferUntilTheLoginResponse) {
    Create();
    ASSERT_TRUE(net->Connect());
    ASSERT_TRUE(
        net->SendNetMessage("T_MSG_REPORT", "payload", "trace-1", enNetQueuePriority(1), false));
    // The first pass writes the login. The other two find the report at the head of the queue and
    // must hold it back.
    for (int i = 0; i < 3; ++i) {
        net->RunLoopOnce(100);
    }
    EXPECT_EQ(fake.WriteCount(), 1u);
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 1u);
    __SendMessage waiting;
    ASSERT_TRUE(net->SendBufferForTest().PeekFirstMsg(waiting, 1));
    EXPECT_FALSE(waiting.bSending) << "the marked message returns to its place";

    // Opens the gate by hand, in place of a login response from the server.
    CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
    net->RunLoopOnce(100);
    ASSERT_EQ(fake.WriteCount(), 2u);
    // The writes were not cleared, so index 0 is still the login and the report is index 1.
    const SentFrame report = ParseSentFrame(fake.Writes()[1]);
    EXPECT_EQ(report.type, 14);
    EXPECT_EQ(EnvelopeMember(report.envelope, "type"), "T_MSG_REPORT");
    EXPECT_EQ(EnvelopeMember(report.envelope, "traceId"), "trace-1");
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u);
}

TEST_F(NetWorkFrameLoopTest, AFailedWriteKeepsTheMessageForTheNextConnection) {
    CreateConnected();
    ASSERT_TRUE(net->SendNetMessage("T_MSG_KEEP", "kept", "", enNetQueuePriority(2), false));
    ASSERT_TRUE(net->SendNetMessage("T_MSG_DROP", "dropped", "", enNetQueuePriority(3), true));
    // One failure is enough: it ends the connection, so the other message is not written in this
    // pass either.
    fake.FailNextWrites(1);

    net->RunLoopOnce(100);

    EXPECT_EQ(net->SendFailCountForTest(), 1);
    EXPECT_FALSE(net->IsConnect()) << "a failed write ends the connection";
    EXPECT_EQ(fake.WriteCount(), 0u);
    // Of the two messages, the one flagged to drop on disconnect is gone and the other has
    // survived the failed write.
    ASSERT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 1u);

    ASSERT_TRUE(net->Connect());
    net->RunLoopOnce(100); // the new login
    // The new login has closed the gate again, so it must be reopened before the kept message can
    // leave.
    CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
    net->RunLoopOnce(100);
    ASSERT_EQ(fake.WriteCount(), 2u);
    EXPECT_EQ(EnvelopeMember(ParseSentFrame(fake.Writes()[1]).envelope, "type"), "T_MSG_KEEP");
}

TEST_F(NetWorkFrameLoopTest, AMessageThatCannotBeSerializedIsDropped) {
    CreateConnected();
    // This must come after the login, because writing the login is what creates the key.
    CProtocolKey::GetInstance()->ResetForTest(); // no protocol key: the payload cannot be sealed
    LogCapture log;
    ASSERT_TRUE(net->SendNetMessage("T_MSG_REPORT", "payload", "", enNetQueuePriority(1), false));

    net->RunLoopOnce(100);

    EXPECT_TRUE(log.Has(2, "CProtocol Serialize Fail"));
    EXPECT_EQ(fake.WriteCount(), 0u);
    // Unlike a failed write, a failed serialization discards the message and leaves the connection
    // up. A message kept here would fail again on each pass.
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u);
    EXPECT_TRUE(net->IsConnect());
}

TEST_F(NetWorkFrameLoopTest, AHeaderIsReadOnlyOnceAllSixBytesAreThere) {
    CreateConnected();
    const std::string frame = ServerFrame(PlainEnvelope("T_MSG_HELLO"));
    fake.Push(frame.substr(0, 5));
    net->RunLoopOnce(100);
    EXPECT_EQ(fake.Pending(), 5u) << "five bytes are left alone";

    fake.Push(frame.substr(5));
    net->RunLoopOnce(100);
    EXPECT_EQ(fake.Pending(), 0u);
    EXPECT_EQ(net->RecvMsgCountForTest(), 1u) << "header and body in the same call";
}

TEST_F(NetWorkFrameLoopTest, APendingHeaderCollectsItsBodyAcrossCalls) {
    CreateConnected();
    const std::string frame =
        ServerFrame(PlainEnvelope("T_MSG_HELLO", "\"" + std::string(60, 'x') + "\""));
    const std::size_t bodySize = frame.size() - 6;
    // The cut falls inside the body, so the reader has to remember the parsed header between
    // calls.
    fake.Push(frame.substr(0, 6 + bodySize / 2));
    net->RunLoopOnce(100);
    EXPECT_EQ(fake.Pending(), 0u) << "what has arrived of the body is taken";
    EXPECT_EQ(net->RecvMsgCountForTest(), 0u);

    // The rest starts with bytes that would make a bogus header if read as one.
    fake.Push(frame.substr(6 + bodySize / 2));
    net->RunLoopOnce(100);
    // The two halves were joined under the header from the first call, giving one message and no
    // read error.
    EXPECT_EQ(net->RecvMsgCountForTest(), 1u);
    EXPECT_EQ(net->RecvErrCountForTest(), 0u);
    EXPECT_TRUE(net->IsConnect());
}

// A body of exactly the largest allowed length, base64 of 3932160 cipher bytes.
std::string LargestFrame() {
    const std::string prefix = "{\"type\":\"T_MSG_BIG\",\"safe_mode\":0,\"data\":\"";
    const std::string suffix = "\"}";
    // Padding always adds at least one byte. Here 10 bytes bring 3932150 up to 3932160, and Base64
    // turns every 3 of those into 4, which gives 5242880 with no trailing equals signs.
    const std::size_t plainSize = 3932150; // pads to 3932160 cipher bytes
    std::string envelope = prefix + std::string(plainSize - prefix.size() - suffix.size(), 'b');
    envelope += suffix;
    return ServerFrame(envelope);
}

// A socket whose receive buffer holds at most `cap` bytes: no more is ever
// available at once, however much the peer has sent.
class ReceiveBufferCap : public olm::ITcpTransport {
  public:
    ReceiveBufferCap(tarvo_test::FakeTcpTransport& fake, int cap) : m_fake(fake), m_cap(cap) {}
    bool Connect(const std::string& host, int port) override { return m_fake.Connect(host, port); }
    void Close() override { m_fake.Close(); }
    bool IsOpen() const override { return m_fake.IsOpen(); }
    int Available(bool& peerClosed) override {
        return std::min(m_fake.Available(peerClosed), m_cap);
    }
    // The read is capped as well as the reported amount, so a caller that asks for more still gets
    // at most one buffer.
    int Read(char* buf, int n) override { return m_fake.Read(buf, std::min(n, m_cap)); }
    bool Write(const char* data, std::size_t n) override { return m_fake.Write(data, n); }
    bool SetUserTimeout(int seconds) override { return m_fake.SetUserTimeout(seconds); }
    std::string LocalAddress(int& port) const override { return m_fake.LocalAddress(port); }

  private:
    tarvo_test::FakeTcpTransport& m_fake;
    const int m_cap;
};

TEST_F(NetWorkFrameLoopTest, TheLargestFrameCompletesThroughASmallReceiveBuffer) {
    CreateConnected();
    const int cap = 212992; // the kernel's default receive buffer
    // Swapped in after the login. It wraps the same fake, so the open connection carries on
    // through the new transport.
    net->TcpSessionForTest().SetTransportForTest(std::make_unique<ReceiveBufferCap>(fake, cap));
    const std::string frame = LargestFrame();
    ASSERT_EQ(frame.size(), 6u + 5242880u);
    fake.Push(frame);

    // Rounds up: 24 full buffers carry 5111808 of the 5242880 body bytes, so a 25th loop is needed
    // for the remaining 131072.
    const std::size_t loopsNeeded = (frame.size() - 6 + cap - 1) / cap;
    for (std::size_t loop = 0; loop < loopsNeeded; ++loop) {
        EXPECT_EQ(net->RecvMsgCountForTest(), 0u) << "incomplete before loop " << loop;
        net->RunLoopOnce(100);
    }
    EXPECT_EQ(fake.Pending(), 0u);
    EXPECT_EQ(net->RecvMsgCountForTest(), 1u);
    EXPECT_TRUE(net->IsConnect());

    LogCapture log;
    // A bare header one byte over the limit. No body follows, so the length alone has to end the
    // connection.
    fake.Push(Header(12, 5242881));
    net->RunLoopOnce(100);
    EXPECT_TRUE(log.Has(2, "m_tcpsocket.abort() , m_tlv.length fail : 5242881"));
    EXPECT_FALSE(net->IsConnect());
    EXPECT_EQ(net->RecvErrCountForTest(), 1u);
}

TEST_F(NetWorkFrameLoopTest, KeepAlivesAndEmptyFrames) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
        uint64_t delivered;
        const char* logged;
    };
    // A keep-alive with a body is answered by an empty one, and an empty one gets no answer. Type
    // 2 is merely logged when empty, but with a body it is delivered like a type 12 frame.
    const Case cases[] = {
        {"keep-alive with a body", Header(1, 3) + "abc", kKeepAliveAnswer, 0, nullptr},
        {"empty keep-alive", Header(1, 0), "", 0, nullptr},
        {"empty type 2", Header(2, 0), "", 0, "Recv token 2"},
        {"type 2 with a body", ServerFrame(PlainEnvelope("T_MSG_HELLO"), 2), "", 1, nullptr},
    };
    for (const Case& c : cases) {
        CreateConnected();
        LogCapture log;
        fake.Push(c.bytes);
        net->RunLoopOnce(100);
        // The body of the keep-alive must be consumed too, or its bytes would be read as the start
        // of the next header.
        EXPECT_EQ(fake.Pending(), 0u) << c.name;
        EXPECT_EQ(fake.WrittenBytes(), c.answer) << c.name;
        EXPECT_EQ(net->RecvMsgCountForTest(), c.delivered) << c.name;
        EXPECT_TRUE(net->IsConnect()) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has(4, c.logged)) << c.name;
        }
        net.reset();
        // The fake outlives the session, and ConnectAndLogIn expects the login to be the one write
        // on record, so a leftover answer would fail the next case.
        fake.ClearWrites();
    }
}

TEST_F(NetWorkFrameLoopTest, AFrameThatDoesNotDecryptIsSkippedForTheNextOne) {
    CreateConnected();
    RecordingHandler handler;
    ASSERT_TRUE(net->AddProtocolHandler("T_MSG_HELLO", &handler));
    // Valid Base64 of two whole cipher blocks, so neither decoding nor the length gives it away
    // and the failure comes from decryption.
    const std::string garbage = olm::CAlgorithmUtil::toBase64(std::string(32, 'g'));
    LogCapture log;
    fake.Push(Header(12, static_cast<int32_t>(garbage.size())) + garbage);
    fake.Push(ServerFrame(PlainEnvelope("T_MSG_HELLO", "{\"n\":1}")));

    net->RunLoopOnce(100);

    EXPECT_TRUE(log.Has(2, "DecryptWithAes Protocol Fail"));
    EXPECT_EQ(net->RecvMsgCountForTest(), 1u);
    // The handler runs on the dispatch thread, so its payload may arrive after RunLoopOnce has
    // returned.
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return !handler.Payloads().empty(); }))
        << "the good frame reaches the handler";
    EXPECT_EQ(handler.Payloads()[0], "{\"n\":1}");
    // The handler is a local that is destroyed before TearDown releases the session, so it must be
    // unregistered while it still exists.
    net->RemoveProtocolHandler("T_MSG_HELLO", &handler);
}

// A stream of frames that do not decrypt: one pass reads a bounded number of them
// and the send side still has its turn in that pass.
TEST_F(NetWorkFrameLoopTest, OnePassReadsABoundedNumberOfUndecryptableFrames) {
    CreateConnected();
    const std::string garbage = olm::CAlgorithmUtil::toBase64(std::string(32, 'g'));
    const std::string bad = Header(12, static_cast<int32_t>(garbage.size())) + garbage;
    const std::size_t frames = 200;
    for (std::size_t i = 0; i < frames; ++i) {
        fake.Push(bad);
    }
    ASSERT_TRUE(net->SendNetMessage("T_MSG_REPORT", "payload", "", enNetQueuePriority(1), false));

    net->RunLoopOnce(100);

    EXPECT_EQ(fake.WriteCount(), 1u) << "the queued message leaves in the same pass";
    EXPECT_GT(fake.Pending(), 0u) << "the pass ended before the stream did";
    // The difference is what this pass consumed, at most 32 frames. Each bad frame is 50 bytes, 6
    // of header and 44 of Base64, so at least 8400 of the 10000 bytes are still waiting.
    EXPECT_LE(frames * bad.size() - fake.Pending(), 32 * bad.size());
    // The limit on passes makes a reader that stops advancing fail the check below instead of
    // looping forever.
    for (std::size_t pass = 0; pass < frames && fake.Pending() > 0; ++pass) {
        net->RunLoopOnce(100);
    }
    EXPECT_EQ(fake.Pending(), 0u);
    EXPECT_TRUE(net->IsConnect());
}

// A socket whose reads fail after the first: the frame's header is read, reading
// its body fails. Its close is not passed on, so what the module writes after
// the failure still reaches the fake.
class FailingBodyRead : public olm::ITcpTransport {
  public:
    explicit FailingBodyRead(tarvo_test::FakeTcpTransport& fake) : m_fake(fake) {}
    bool Connect(const std::string& host, int port) override { return m_fake.Connect(host, port); }
    void Close() override {}
    bool IsOpen() const override { return m_fake.IsOpen(); }
    int Available(bool& peerClosed) override { return m_fake.Available(peerClosed); }
    // The count belongs to this object, so the first read after the swap takes the header and all
    // later ones fail.
    int Read(char* buf, int n) override { return m_reads++ == 0 ? m_fake.Read(buf, n) : -1; }
    bool Write(const char* data, std::size_t n) override { return m_fake.Write(data, n); }
    bool SetUserTimeout(int seconds) override { return m_fake.SetUserTimeout(seconds); }
    std::string LocalAddress(int& port) const override { return m_fake.LocalAddress(port); }

  private:
    tarvo_test::FakeTcpTransport& m_fake;
    int m_reads = 0;
};

// A keep-alive whose body cannot be read is still answered, and is no read
// error; a data frame's failed body read is one.
TEST_F(NetWorkFrameLoopTest, AFailedBodyReadStillAnswersAKeepAliveButEndsADataFrame) {
    struct Case {
        const char* name;
        std::string bytes;
        int level;
        const char* logged;
        std::string answer;
        uint32_t readErrors;
    };
    const Case cases[] = {
        {"keep-alive", Header(1, 3) + "abc", 4, "ReadNetMessage token 1 Fail", kKeepAliveAnswer, 0},
        {"data frame", ServerFrame(PlainEnvelope("T_MSG_HELLO")), 2, "ReadNetMessage Fail", "", 1},
    };
    for (const Case& c : cases) {
        CreateConnected();
        // The swap follows the login, so the one read that succeeds is spent on the header of the
        // frame under test.
        net->TcpSessionForTest().SetTransportForTest(std::make_unique<FailingBodyRead>(fake));
        LogCapture log;
        fake.Push(c.bytes);
        net->RunLoopOnce(100);
        EXPECT_TRUE(log.Has(c.level, c.logged)) << c.name;
        EXPECT_EQ(fake.WrittenBytes(), c.answer) << c.name;
        // The same failure counts as a read error for the data frame but not for the keep-alive,
        // which is also logged at a different level.
        EXPECT_EQ(net->RecvErrCountForTest(), c.readErrors) << c.name;
        EXPECT_EQ(net->RecvMsgCountForTest(), 0u) << c.name;
        net.reset();
        // The transport above swallowed the session's close, so the fake is still open and has to
        // be closed directly before the next case connects.
        fake.Close();
        fake.ClearWrites();
    }
}

TEST_F(NetWorkFrameLoopTest, AServerThatClosesIsNoticedOnTheNextLoop) {
    CreateConnected();
    // Twenty bytes hold the complete header and 14 bytes of the body, so the reader is waiting for
    // the rest when the close arrives.
    fake.Push(ServerFrame(PlainEnvelope("T_MSG_HELLO")).substr(0, 20)); // half a frame
    fake.PushClose();

    net->RunLoopOnce(100);
    net->RunLoopOnce(100);

    EXPECT_FALSE(net->IsConnect());
    // Half a frame does not count as a received message, so this is an early close and the index
    // moves from 0 to 1.
    EXPECT_EQ(net->ConnectIndexForTest(), 1u) << "closed before saying anything";
}

// Another module's handler that sends on every message it is handed, and notes
// whether the module's configuration or history cache was released by then.
class SendingHandler : public IProtocolHandler {
  public:
    explicit SendingHandler(CNetWork* net) : m_net(net) {}
    void handler(const std::string& /*payload*/) override {
        m_net->SendNetMessage("T_MSG_FROM_HANDLER", "x", "", enNetQueuePriority(2), false);
        if (CSingleton<CNetWorkConfig>::RefCountForTest() < 2 ||
            CSingleton<CHistoryInfoCache>::RefCountForTest() < 2) {
            releasedBefore = true;
        }
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> releasedBefore{false};

  private:
    CNetWork* m_net;
};

TEST_F(NetWorkFrameLoopTest, TeardownReleasesTheConfigurationOnlyAfterTheDispatchThreadStops) {
    Create();
    // A reference of the test's own keeps both alive, so a release shows as a
    // count instead of freed memory.
    CSingleton<CNetWorkConfig>::NewInstance();
    CSingleton<CHistoryInfoCache>::NewInstance();
    SendingHandler handler(net.get());
    ASSERT_TRUE(net->AddProtocolHandler("T_MSG_HELLO", &handler));
    // Still dispatching, one at its pace, when the teardown begins.
    for (int i = 0; i < 100; ++i) {
        net->ProtocolThreadForTest().AddProtocolPacket(PlainEnvelope("T_MSG_HELLO"));
    }
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return handler.calls.load() > 0; }));

    net.reset();

    EXPECT_FALSE(handler.releasedBefore) << "a handler ran after the release";
    EXPECT_LT(handler.calls.load(), 100);
    EXPECT_EQ(CSingleton<CNetWorkConfig>::RefCountForTest(), 1) << "the module's reference went";
    CSingleton<CNetWorkConfig>::RemoveInstance();
    CSingleton<CHistoryInfoCache>::RemoveInstance();
}

} // namespace
} // namespace session_test
