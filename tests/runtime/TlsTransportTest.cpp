/*
 * Runs a CTcpClientSession against servers on the loopback address and checks its TLS behaviour:
 * verification, buffered plaintext, close events, refusals, abort and write limits. The fixture
 * generates certificates, writes their root to a temporary directory and builds the client
 * configuration, which a test hands over with SetTls before Connect. The server side is a handler
 * function that runs concurrently with the test and ends the connection by returning. Trouble on
 * an open session arrives in EventLog, while a failed Connect is told by its result and
 * LastErrorText.
 */
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "olm/TcpClientSession.h"
#include "support/TestHttpServer.h"
#include "support/TestTlsServer.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using olm::CTcpClientSession;
using tarvo_test::TestCertificates;
using tarvo_test::TestTlsPeer;
using tarvo_test::TestTlsServer;
using tarvo_test::WaitFor;

// The vectors have no lock, so the tests read them on the thread that also drives the session.
class EventLog : public olm::IErrorEvent {
  public:
    void errorEvent(CTcpClientSession::_enErrorEvent event, int, std::string text) override {
        events.push_back(event);
        texts.push_back(text);
    }
    std::vector<CTcpClientSession::_enErrorEvent> events;
    std::vector<std::string> texts;
};

// Certificates, roots files and a client session per test, in a directory of its own.
class TlsTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.valid());
        ASSERT_TRUE(certs.writeCaFile(CaFile()));
        // The session gets a pointer, so events must stay at one address and outlive it. It is
        // declared before session and thus destroyed after it; a test may empty it by assignment,
        // which keeps the address.
        session.SetEventCallBack(&events, nullptr);
    }

    std::string CaFile() const { return Path("root.crt"); }
    std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }

    olm::TlsClientConfig Tls(const std::string& name, const std::string& caFile = "") {
        olm::TlsClientConfig config;
        config.enabled = true;
        // An empty caFile selects the fixture's own root, which signed the certificates in certs.
        config.caFile = caFile.empty() ? CaFile() : caFile;
        config.verifyName = name;
        config.handshakeMs = 2000;
        config.sendMs = 2000;
        return config;
    }

    // Reads until n bytes came or the wait ends; nothing is read before it is there.
    std::string ReadExactly(std::size_t n) {
        std::string got;
        WaitFor([&] {
            const int available = session.BytesAvailable();
            if (available > 0) {
                // Takes everything available, so the result can be longer than n; callers compare
                // the whole string and would notice surplus bytes.
                std::string part(static_cast<std::size_t>(available), '\0');
                const int read = session.ReadNetMessage(part.data(), available);
                EXPECT_EQ(read, available) << "Available promised more than Read gave";
                got.append(part.data(), read > 0 ? static_cast<std::size_t>(read) : 0);
            }
            // A logged event also ends the wait, so a lost connection gives a short result at once
            // instead of using up the time limit.
            return got.size() >= n || !events.events.empty();
        });
        return got;
    }

    TestCertificates certs = TestCertificates::Generate();
    EventLog events;
    CTcpClientSession session;

  private:
    tarvo_test::TempDir m_dir;
};

// Keeps the connection open, answering nothing, until the client closes.
void Silent(TestTlsPeer& peer) {
    while (!peer.ReadSome().empty()) {
    }
}

void Echo(TestTlsPeer& peer) {
    for (;;) {
        const std::string got = peer.ReadSome();
        if (got.empty() || !peer.Write(got)) {
            return;
        }
    }
}

TEST_F(TlsTransportTest, VerifiedSessionCarriesBytesBothWaysAndSendsSniOnlyForNames) {
    std::atomic<int> connections{0};
    std::string sni[2];
    TestTlsServer server(&certs, [&](TestTlsPeer& peer) {
        // fetch_add returns the old count, so the first connection writes sni[0] and the second
        // sni[1]. The name is stored before Echo starts, so the answer to "ping" implies that the
        // second entry is written.
        sni[connections.fetch_add(1)] = peer.ServerName();
        Echo(peer);
    });
    ASSERT_NE(server.port(), 0);

    session.SetTls(Tls("localhost"));
    ASSERT_TRUE(session.Connect("127.0.0.1", server.port())) << session.LastErrorText();
    const olm::TlsPeerInfo peer = session.TlsPeer();
    EXPECT_EQ(peer.protocol, "TLSv1.3");
    EXPECT_EQ(peer.subject, "CN=127.0.0.1");
    EXPECT_EQ(peer.issuer, "CN=tarvo test CA");
    EXPECT_FALSE(peer.notAfter.empty());

    // More than one record and more than the plaintext the transport holds at once.
    std::string big(600 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The low byte of i * 7 takes 256 different values before it repeats, so a lost or swapped
        // stretch shows in the comparison. At up to 16384 bytes of plaintext per TLS record, the
        // 614400 bytes need at least 38 records.
        big[i] = static_cast<char>(i * 7);
    }
    ASSERT_TRUE(session.SendNetMessage(big));
    EXPECT_EQ(ReadExactly(big.size()), big);

    session.SetTls(Tls("127.0.0.1")); // an address: checked against the IP entries, no SNI
    // Connects again without a Disconnect, so the session must drop the first connection and use
    // the new configuration.
    ASSERT_TRUE(session.Connect("127.0.0.1", server.port())) << session.LastErrorText();
    ASSERT_TRUE(session.SendNetMessage("ping"));
    EXPECT_EQ(ReadExactly(4), "ping");
    session.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return connections.load() == 2; }));
    EXPECT_EQ(sni[0], "localhost");
    EXPECT_EQ(sni[1], "");
    EXPECT_TRUE(events.events.empty());
}

// A frame reader asks how much is there, takes a header, then a body: bytes that
// came in one record must all count, though the socket holds nothing more.
TEST_F(TlsTransportTest, PlaintextAlreadyDecryptedCountsAsAvailable) {
    TestTlsServer server(&certs, [](TestTlsPeer& peer) {
        peer.Write("HEADERbody-of-the-first|second");
        peer.ReadSome(); // hold the connection until the client closes
    });
    session.SetTls(Tls("localhost"));
    ASSERT_TRUE(session.Connect("127.0.0.1", server.port())) << session.LastErrorText();
    // "HEADER" is 6 bytes and the rest 24, so 30 must be reported before anything is read, and 24
    // after the header is taken.
    ASSERT_TRUE(WaitFor([&] { return session.BytesAvailable() == 30; }));
    char part[6];
    ASSERT_EQ(session.ReadNetMessage(part, 6), 6);
    EXPECT_EQ(session.BytesAvailable(), 24);
    std::string rest(24, '\0');
    EXPECT_EQ(session.ReadNetMessage(rest.data(), 24), 24);
    EXPECT_EQ(rest, "body-of-the-first|second");
    EXPECT_EQ(session.BytesAvailable(), 0);
    EXPECT_TRUE(events.events.empty());
}

// A sleeper polls the socket only while nothing waits above it: decrypted bytes
// not yet read would not show there.
TEST_F(TlsTransportTest, ASocketIsOfferedForPollingOnlyWhileNothingIsHeldAboveIt) {
    TestTlsServer server(&certs, [](TestTlsPeer& peer) {
        peer.Write("HEADERbody");
        peer.ReadSome(); // hold the connection until the client closes
    });
    EXPECT_EQ(session.QuietReadinessFd(), -1) << "not connected";
    session.SetTls(Tls("localhost"));
    ASSERT_TRUE(session.Connect("127.0.0.1", server.port())) << session.LastErrorText();
    ASSERT_TRUE(WaitFor([&] { return session.BytesAvailable() == 10; }));
    char part[6];
    ASSERT_EQ(session.ReadNetMessage(part, 6), 6);
    // 10 - 6 = 4 bytes are already decrypted. Polling the socket now could sleep although there is
    // data to read, so no descriptor is given.
    EXPECT_EQ(session.QuietReadinessFd(), -1) << "four decrypted bytes wait above the socket";
    ASSERT_EQ(session.ReadNetMessage(part, 4), 4);
    EXPECT_EQ(session.BytesAvailable(), 0);
    const int fd = session.QuietReadinessFd();
    ASSERT_GE(fd, 0);
    pollfd socket{fd, POLLIN, 0};
    // With a timeout of 0 poll returns at once, and 0 means nothing is readable: a sleeper on this
    // descriptor wakes only for something new.
    EXPECT_EQ(::poll(&socket, 1, 0), 0) << "every record is out of the socket";
    EXPECT_TRUE(events.events.empty());
}

TEST_F(TlsTransportTest, ServerCloseWithOrWithoutNoticeRaisesEventTwoOnce) {
    for (const bool notice : {true, false}) {
        SCOPED_TRACE(notice ? "close notice" : "connection closed without notice");
        // Empties the log of the previous round; the session keeps its pointer to the same object.
        events = EventLog();
        TestTlsServer server(&certs, [notice](TestTlsPeer& peer) {
            peer.Write("bye");
            if (notice) {
                peer.CloseNotify();
            }
        });
        session.SetTls(Tls("localhost"));
        ASSERT_TRUE(session.Connect("127.0.0.1", server.port())) << session.LastErrorText();
        EXPECT_EQ(ReadExactly(3), "bye"); // what came before the close is still read
        // The close is noticed by asking for available bytes, so the loop has to keep calling
        // BytesAvailable for the event to be raised.
        ASSERT_TRUE(WaitFor([&] {
            session.BytesAvailable();
            return !events.events.empty();
        }));
        // One more call after the event: the size check below fails if the close is reported a
        // second time.
        session.BytesAvailable();
        ASSERT_EQ(events.events.size(), 1u);
        EXPECT_EQ(events.events[0], CTcpClientSession::EVENT_PEER_CLOSED);
    }
}

// Each refusal names its cause; the session is never open afterwards.
TEST_F(TlsTransportTest, RefusedServersNameTheCause) {
    const TestCertificates otherRoot = TestCertificates::Generate();
    const TestCertificates expired = TestCertificates::Generate(-3600);
    ASSERT_TRUE(otherRoot.valid() && expired.valid());
    ASSERT_TRUE(otherRoot.writeCaFile(Path("other.crt")));
    // The expired case uses this root, so its chain is trusted and only the validity dates can
    // cause the refusal.
    ASSERT_TRUE(expired.writeCaFile(Path("expired.crt")));
    TestTlsServer good(&certs, Echo);
    TestTlsServer stale(&expired, Echo);
    TestTlsServer plainSilent(nullptr, Silent);
    TestTlsServer plainClosing(nullptr, [](TestTlsPeer&) {});
    TestTlsServer plainAnswering(nullptr, [](TestTlsPeer& peer) {
        // Waits for the client's first handshake bytes, then answers in plain text, so the client
        // finds something that is no TLS record.
        peer.ReadSome();
        peer.Write("HTTP/1.0 400 Bad Request\r\n\r\n");
    });
    struct Case {
        const char* what;
        int port;
        std::string name;
        std::string caFile;
        const char* reason;
    };
    // Four cases go to the good server, but the count at the end expects three failed handshakes:
    // with the roots file missing, Connect gives up before a handshake reaches the server.
    const Case cases[] = {
        {"wrong name", good.port(), "other.example", "", "name mismatch: "},
        {"wrong address", good.port(), "127.0.0.2", "", "name mismatch: "},
        {"another root", good.port(), "localhost", Path("other.crt"), "not trusted: "},
        {"expired", stale.port(), "localhost", Path("expired.crt"), "expired: "},
        {"no roots file", good.port(), "localhost", Path("missing.crt"), "the TLS roots file "},
        {"plain, silent", plainSilent.port(), "localhost", "", "no TLS answer within 300 ms"},
        {"plain, closes", plainClosing.port(), "localhost", "", "not TLS: the server closed"},
        {"plain, answers", plainAnswering.port(), "localhost", "", "not TLS: the server's answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        olm::TlsClientConfig config = Tls(c.name, c.caFile);
        // Short, so the silent server costs little time; the "300 ms" in its expected reason is
        // this value.
        config.handshakeMs = 300;
        session.SetTls(config);
        EXPECT_FALSE(session.Connect("127.0.0.1", c.port));
        EXPECT_FALSE(session.IsConnected());
        // rfind with position 0 can match only at the start, so this tests that the text begins
        // with the reason; what follows it is free.
        EXPECT_EQ(session.LastErrorText().rfind(c.reason, 0), 0u) << session.LastErrorText();
    }
    EXPECT_TRUE(events.events.empty()); // connect failures are told by the result only
    // The client told the servers why: each refused handshake failed on their side too.
    EXPECT_TRUE(WaitFor([&] { return good.failedHandshakes() == 3; })) << good.failedHandshakes();
}

TEST_F(TlsTransportTest, AbortEndsAHandshakeInProgress) {
    std::atomic<bool> accepted{false};
    TestTlsServer silent(nullptr, [&](TestTlsPeer& peer) {
        accepted = true;
        Silent(peer);
    });
    olm::TlsClientConfig config = Tls("localhost");
    // Far above the 5000 ms allowed below, so only AbortConnect can end the handshake in time.
    config.handshakeMs = 60000;
    session.SetTls(config);
    std::atomic<bool> done{false};
    // Starts as true, so a false at the end must come from Connect.
    bool connected = true;
    std::thread connecting([&] {
        connected = session.Connect("127.0.0.1", silent.port());
        done = true;
    });
    // Not an ASSERT: returning here would destroy a thread not yet joined, which terminates the
    // process.
    EXPECT_TRUE(WaitFor([&] { return accepted.load(); })); // the handshake is under way
    session.AbortConnect();
    const bool ended = WaitFor([&] { return done.load(); }, 5000ms);
    // Joined before connected is read; the flag is a plain bool, and the join orders the thread's
    // write before the checks.
    connecting.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(connected);
    EXPECT_EQ(session.LastErrorText(), "stopped during the TLS handshake");
}

TEST_F(TlsTransportTest, WriteToAServerThatStopsReadingFailsWithinTheLimit) {
    std::atomic<bool> release{false};
    TestTlsServer stalled(&certs, [&](TestTlsPeer&) {
        WaitFor([&] { return release.load(); }); // reads nothing meanwhile
    });
    olm::TlsClientConfig config = Tls("localhost");
    config.sendMs = 300;
    session.SetTls(config);
    ASSERT_TRUE(session.Connect("127.0.0.1", stalled.port())) << session.LastErrorText();
    // 32 MiB is meant to exceed what the socket buffers on both sides take, so the write stalls
    // and the 300 ms limit has to end it.
    EXPECT_FALSE(session.SendNetMessage(std::string(32 * 1024 * 1024, 'x')));
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0], CTcpClientSession::EVENT_WRITE_FAIL);
    // Lets the handler return before the server is destroyed; release is declared first, so it
    // outlives the server whose handler reads it.
    release = true;
}

} // namespace
