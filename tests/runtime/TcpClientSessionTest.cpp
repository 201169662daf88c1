/*
 * Tests the TCP client session against real loopback sockets and then against a scripted fake
 * transport. A receiver records the error events the session raises, and most tests check both the
 * call's result and the exact number of events. Closes and read failures come to light when the
 * test asks for available bytes or reads, which is why tests poll those calls until the event
 * arrives. Several tests disconnect inside the event callback, so the session must cope with being
 * closed in the middle of its own call.
 */
#include "olm/TcpClientSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeTcpTransport.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using olm::CTcpClientSession;
using olm::CUniqueFd;
using tarvo_test::FakeTcpTransport;
using tarvo_test::LoopbackListener;
using tarvo_test::WaitFor;
using Clock = std::chrono::steady_clock;

// Keeps the kind and the error code; the text passed with an event is not recorded.
struct Event {
    CTcpClientSession::_enErrorEvent event;
    int code;
};

// Records error events; optionally runs an action (such as Disconnect) inside one.
class RecordingReceiver : public olm::IErrorEvent {
  public:
    // The event is stored before the action runs, so it is counted even when the action
    // disconnects the session.
    void errorEvent(CTcpClientSession::_enErrorEvent event, int code, std::string) override {
        events.push_back({event, code});
        if (onEvent) {
            onEvent();
        }
    }
    std::vector<Event> events;
    // Empty by default, in which case events are just recorded.
    std::function<void()> onEvent;
};

// Expects one send to take everything, which suits the few bytes used here. MSG_NOSIGNAL turns a
// broken connection into an error instead of a signal.
void SendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Collects bytes until n have arrived, waiting up to 5 seconds for each piece. On a timeout, close
// or error it returns what it has, so the caller's comparison shows the shortfall.
std::string ReceiveExactly(int fd, std::size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 5000) != 1) {
            break;
        }
        char buffer[256];
        // Asks for no more than is still needed, which leaves later bytes in the socket for the
        // next call.
        ssize_t r = ::recv(fd, buffer, std::min(sizeof(buffer), n - got.size()), 0);
        if (r <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

// A result of 0 and an error of -1 both come back as empty text; a test that must tell them apart
// calls ReadNetMessage itself.
std::string Read(CTcpClientSession& session, int n) {
    std::string buffer(static_cast<std::size_t>(n), '\0');
    int got = session.ReadNetMessage(buffer.data(), n);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

class TcpClientSessionTest : public ::testing::Test {
  protected:
    TcpClientSessionTest() { session.SetEventCallBack(&receiver, nullptr); }

    // Connects the session to `listener` and returns the server's end.
    CUniqueFd ConnectTo(LoopbackListener& listener, const std::string& host = "127.0.0.1") {
        EXPECT_TRUE(session.Connect(host, listener.port()));
        return listener.Accept();
    }

    // Declared before the session, so it is destroyed after it and the session's pointer to it
    // stays valid.
    RecordingReceiver receiver;
    CTcpClientSession session;
};

TEST_F(TcpClientSessionTest, ConnectsByAddressOrHostNameAndExchangesBytes) {
    // The second round connects the same session again after a disconnect, this time through a
    // name lookup.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        LoopbackListener listener(8);
        ASSERT_TRUE(listener.valid());
        CUniqueFd peer = ConnectTo(listener, host);
        ASSERT_GE(peer.get(), 0);
        EXPECT_TRUE(session.IsConnected());

        ASSERT_TRUE(session.SendNetMessage("hello"));
        EXPECT_EQ(ReceiveExactly(peer.get(), 5), "hello");
        SendAll(peer.get(), "world!");
        // Bytes sent by the peer need a moment to arrive, so the count is polled.
        ASSERT_TRUE(WaitFor([&] { return session.BytesAvailable() == 6; }));
        EXPECT_EQ(Read(session, 64), "world!");

        // The peer's view of the client's address is the reference for what the session reports as
        // its own. The port comes in network byte order and is converted before comparing.
        sockaddr_in client{};
        socklen_t length = sizeof(client);
        ::getpeername(peer.get(), reinterpret_cast<sockaddr*>(&client), &length);
        int port = 0;
        EXPECT_EQ(session.GetLocalSockIp(port), "127.0.0.1");
        EXPECT_EQ(port, ntohs(client.sin_port));
        EXPECT_TRUE(session.SetRetransmissionTimeout(60));

        session.Disconnect();
        session.Disconnect(); // idempotent
        EXPECT_FALSE(session.IsConnected());
        EXPECT_EQ(ReceiveExactly(peer.get(), 1), ""); // the server sees the close
    }
    // Closing from this side is no error and raises no event.
    EXPECT_TRUE(receiver.events.empty());
}

TEST_F(TcpClientSessionTest, PartialArrivalIsReadExactlyAsItComesWithoutBlocking) {
    LoopbackListener listener(8);
    ASSERT_TRUE(listener.valid());
    CUniqueFd peer = ConnectTo(listener);
    EXPECT_EQ(session.BytesAvailable(), 0);
    // An empty connection gives no data at once, and neither a wait nor an event.
    EXPECT_EQ(Read(session, 11), ""); // nothing there: returns at once

    SendAll(peer.get(), "12345");
    ASSERT_TRUE(WaitFor([&] { return session.BytesAvailable() == 5; }));
    EXPECT_EQ(Read(session, 11), "12345");
    EXPECT_EQ(session.BytesAvailable(), 0);

    SendAll(peer.get(), "abcdef");
    ASSERT_TRUE(WaitFor([&] { return session.BytesAvailable() == 6; }));
    // Of six bytes a read of 4 takes "abcd" and leaves 2; asking for 11 then returns just those
    // two.
    EXPECT_EQ(Read(session, 4), "abcd");
    EXPECT_EQ(session.BytesAvailable(), 2);
    EXPECT_EQ(Read(session, 11), "ef");
    EXPECT_TRUE(receiver.events.empty());
}

TEST_F(TcpClientSessionTest, PeerCloseRaisesEventTwoOncePerConnection) {
    LoopbackListener listener(8);
    ASSERT_TRUE(listener.valid());
    // The second round connects again without a Disconnect and expects a new event, so the
    // once-only mark must be cleared by connecting.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        receiver.events.clear();
        CUniqueFd peer = ConnectTo(listener);
        SendAll(peer.get(), "ab");
        peer.reset();

        // What the peer sent before closing is still delivered first.
        ASSERT_TRUE(WaitFor([&] { return session.BytesAvailable() == 2; }));
        EXPECT_TRUE(receiver.events.empty());
        EXPECT_EQ(Read(session, 8), "ab");

        // Asking for the byte count is what discovers the close; the event comes out of that call.
        ASSERT_TRUE(WaitFor([&] {
            EXPECT_EQ(session.BytesAvailable(), 0);
            return !receiver.events.empty();
        }));
        // Further calls on the closed connection must not report it again.
        EXPECT_EQ(session.BytesAvailable(), 0);
        EXPECT_EQ(Read(session, 8), "");
        ASSERT_EQ(receiver.events.size(), 1u);
        EXPECT_EQ(receiver.events[0].event, CTcpClientSession::EVENT_PEER_CLOSED);
    }
}

TEST_F(TcpClientSessionTest, ConnectToClosedPortFailsFastAndQuietly) {
    // The port is bound but does not listen: no other process can take it, and a connection to it
    // is refused at once.
    LoopbackListener notListening(LoopbackListener::kBoundOnly);
    ASSERT_TRUE(notListening.valid());
    auto start = Clock::now();
    EXPECT_FALSE(session.Connect("127.0.0.1", notListening.port()));
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(session.Connect("", notListening.port()));
    EXPECT_FALSE(session.Connect("127.0.0.1", 0));

    // Everything on a disconnected session fails without an event.
    int port = -1;
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(session.BytesAvailable(), 0);
    EXPECT_EQ(Read(session, 4), "");
    EXPECT_FALSE(session.SendNetMessage("x"));
    // Options need an open socket, so this fails too.
    EXPECT_FALSE(session.SetRetransmissionTimeout(60));
    EXPECT_EQ(session.GetLocalSockIp(port), "");
    // The port starts at -1, so 0 shows that the failing call set it.
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(receiver.events.empty());
}

TEST_F(TcpClientSessionTest, ConnectGivesUpAtThePerAddressLimit) {
    LoopbackListener listener(0);
    ASSERT_TRUE(listener.valid());
    // With the queue full the listener leaves new connections unanswered instead of refusing them,
    // so only the session's own limit ends the attempt.
    ASSERT_TRUE(listener.FillAcceptQueue());

    // The two numbers are milliseconds: 300 for connecting to an address, 10000 for sending.
    CTcpClientSession limited(olm::MakeSocketTransport({300, 10000}));
    limited.SetEventCallBack(&receiver, nullptr);
    auto start = Clock::now();
    EXPECT_FALSE(limited.Connect("127.0.0.1", listener.port()));
    auto elapsed = Clock::now() - start;
    // The lower bound sits a little under 300 ms to allow for timer rounding.
    EXPECT_GE(elapsed, 250ms); // it did wait: the port was not refusing
    EXPECT_LT(elapsed, 4s);    // and gave up well before the default 5 s
    EXPECT_FALSE(limited.IsConnected());
    EXPECT_TRUE(receiver.events.empty());
}

// Counts SIGPIPE while alive, so a write that raises it fails the test instead
// of killing the process.
class SigpipeCounter {
  public:
    SigpipeCounter() {
        s_count = 0;
        // A signal handler has no object to work on, so the lambda captures nothing and counts in
        // a static member.
        m_previous = std::signal(SIGPIPE, [](int) { ++s_count; });
    }
    ~SigpipeCounter() { std::signal(SIGPIPE, m_previous); }
    int Count() const { return s_count; }

  private:
    static inline std::atomic<int> s_count{0};
    void (*m_previous)(int) = nullptr;
};

TEST_F(TcpClientSessionTest, SendToClosedPeerRaisesEventFourAndMayDisconnectInside) {
    SigpipeCounter sigpipe;
    LoopbackListener listener(8);
    ASSERT_TRUE(listener.valid());
    CUniqueFd peer = ConnectTo(listener);
    peer.reset();
    // Closes the session while SendNetMessage is still running; the call must return false without
    // using the closed connection.
    receiver.onEvent = [&] { session.Disconnect(); };

    // The first write after the close may still be accepted; the peer's reset
    // makes a later one fail.
    ASSERT_TRUE(WaitFor([&] { return !session.SendNetMessage("ping"); }));
    ASSERT_EQ(receiver.events.size(), 1u);
    EXPECT_EQ(receiver.events[0].event, CTcpClientSession::EVENT_WRITE_FAIL);
    // Which of the two comes depends on whether the write meets the reset itself or a socket
    // already shut by it.
    EXPECT_TRUE(receiver.events[0].code == EPIPE || receiver.events[0].code == ECONNRESET)
        << receiver.events[0].code;
    EXPECT_FALSE(session.IsConnected());
    // After the disconnect a send fails quietly and the count stays at one.
    EXPECT_FALSE(session.SendNetMessage("ping"));
    EXPECT_EQ(receiver.events.size(), 1u);
    EXPECT_EQ(sigpipe.Count(), 0);
}

TEST_F(TcpClientSessionTest, SendGivesUpWhenThePeerStopsReading) {
    LoopbackListener listener(8);
    ASSERT_TRUE(listener.valid());
    // Here the send limit is the short one, 300 ms, while connecting keeps 5 seconds.
    CTcpClientSession limited(olm::MakeSocketTransport({5000, 300}));
    limited.SetEventCallBack(&receiver, nullptr);
    ASSERT_TRUE(limited.Connect("127.0.0.1", listener.port()));
    CUniqueFd peer = listener.Accept(); // never reads

    auto start = Clock::now();
    // 64 MiB is meant to exceed what the socket buffers on both sides hold, so the send stalls
    // once they are full and must give up by itself.
    EXPECT_FALSE(limited.SendNetMessage(std::string(64 << 20, 'x')));
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_EQ(receiver.events.size(), 1u);
    EXPECT_EQ(receiver.events[0].event, CTcpClientSession::EVENT_WRITE_FAIL);
    EXPECT_EQ(receiver.events[0].code, ETIMEDOUT);
}

TEST_F(TcpClientSessionTest, ReadErrorRaisesEventThreeAndMayDisconnectInside) {
    LoopbackListener listener(8);
    ASSERT_TRUE(listener.valid());
    CUniqueFd peer = ConnectTo(listener);
    // With lingering on and a time of zero, close sends a reset, which the client sees as
    // ECONNRESET and not as the end of the data.
    linger reset{1, 0}; // close with a reset instead of an orderly close
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    peer.reset();
    receiver.onEvent = [&] { session.Disconnect(); };

    int result = 0;
    // Reads until the reset has arrived; reads before that find nothing and raise no event.
    ASSERT_TRUE(WaitFor([&] {
        char buffer[8];
        result = session.ReadNetMessage(buffer, sizeof(buffer));
        return !receiver.events.empty();
    }));
    EXPECT_EQ(result, -1);
    ASSERT_EQ(receiver.events.size(), 1u);
    EXPECT_EQ(receiver.events[0].event, CTcpClientSession::EVENT_READ_FAIL);
    EXPECT_EQ(receiver.events[0].code, ECONNRESET);
    EXPECT_FALSE(session.IsConnected());
    // The session is closed by now, so asking again finds no connection and adds no event.
    EXPECT_EQ(session.BytesAvailable(), 0);
    EXPECT_EQ(receiver.events.size(), 1u);
}

// The fake transport, as other tests drive the session through it.
class FakeTransportSessionTest : public ::testing::Test {
  protected:
    // The transport is made from the fake, so the fake must be declared, and with that
    // constructed, before the session.
    FakeTransportSessionTest() : session(fake.MakeTransport()) {
        session.SetEventCallBack(&receiver, nullptr);
    }
    FakeTcpTransport fake;
    RecordingReceiver receiver;
    CTcpClientSession session;
};

TEST_F(FakeTransportSessionTest, ServesPushedChunksThenTheOrderlyClose) {
    fake.Push("abc"); // pushed before the connect: waits for it
    ASSERT_TRUE(session.Connect("server", 80));
    EXPECT_EQ(session.BytesAvailable(), 3);
    EXPECT_EQ(Read(session, 2), "ab");
    // One byte, "c", is still unread; with "de" that makes 3, and a single read joins the chunks
    // into "cde".
    fake.Push("de");
    fake.PushClose();
    EXPECT_EQ(session.BytesAvailable(), 3);
    EXPECT_EQ(Read(session, 8), "cde");
    EXPECT_TRUE(receiver.events.empty());

    // The close was queued behind the data and shows once the data is used up. The second call
    // must not raise the event again.
    EXPECT_EQ(session.BytesAvailable(), 0);
    EXPECT_EQ(session.BytesAvailable(), 0);
    ASSERT_EQ(receiver.events.size(), 1u);
    EXPECT_EQ(receiver.events[0].event, CTcpClientSession::EVENT_PEER_CLOSED);
}

TEST_F(FakeTransportSessionTest, ScriptedFailuresBecomeEvents) {
    // The failure applies to this endpoint; the connection to "up" succeeds.
    fake.SetConnectResult("down", 80, false);
    EXPECT_FALSE(session.Connect("down", 80));
    ASSERT_TRUE(session.Connect("up", 81));
    // Refused attempts are listed too, in the order they were made.
    EXPECT_EQ(fake.ConnectAttempts(),
              (std::vector<FakeTcpTransport::Endpoint>{{"down", 80}, {"up", 81}}));

    EXPECT_TRUE(session.SendNetMessage("one"));
    // One write fails and the next succeeds without a new connect: the session stays open after a
    // write error unless the receiver closes it.
    fake.FailNextWrites(1);
    EXPECT_FALSE(session.SendNetMessage("two"));
    EXPECT_TRUE(session.SendNetMessage("three"));
    // The failed write is counted separately and its text is not listed.
    EXPECT_EQ(fake.Writes(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(fake.FailedWriteCount(), 1);

    receiver.onEvent = [&] { session.Disconnect(); };
    // The read failure takes precedence over the four queued bytes: the count is 0, the event
    // fires and the callback disconnects.
    fake.Push("lost");
    fake.FailReads(ECONNRESET);
    EXPECT_EQ(session.BytesAvailable(), 0);
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(fake.Pending(), 0u); // the close dropped the unread bytes

    // The write failure came before the callback was set, so it was only recorded; the read
    // failure is the second event.
    ASSERT_EQ(receiver.events.size(), 2u);
    EXPECT_EQ(receiver.events[0].event, CTcpClientSession::EVENT_WRITE_FAIL);
    EXPECT_EQ(receiver.events[0].code, EPIPE);
    EXPECT_EQ(receiver.events[1].event, CTcpClientSession::EVENT_READ_FAIL);
    EXPECT_EQ(receiver.events[1].code, ECONNRESET);
}

} // namespace
