// What the session refuses to send: frames too large for the server, logins
// without a sealed client key, and a login left over from an earlier connection.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "olm/ZipUtil.h"
#include "protocol/Protocol.h"
#include "session/NetWorkFixture.h"

namespace session_test {
namespace {

using codec_test::LogCapture;

constexpr std::size_t kMaxBody = 5242880;

// The encoding's sizes, worked out here from the formats themselves.
std::size_t Base64Size(std::size_t n) {
    return (n + 2) / 3 * 4;
}
std::size_t AesSize(std::size_t n) {
    return (n / 16 + 1) * 16; // PKCS#7 always pads
}

// The largest p in [low, high) with fits(p), given fits(low) and !fits(high): the
// two sides of the limit, even where the size is not monotonic in p.
std::size_t LastFitting(std::size_t low, std::size_t high,
                        const std::function<bool(std::size_t)>& fits) {
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        (fits(mid) ? low : high) = mid;
    }
    return low;
}

// Printable text that Snappy cannot shrink much, the same on every run.
std::string RandomText(std::size_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(12345);
    std::string text(n, ' ');
    for (char& c : text) {
        c = kAlphabet[random() % 64];
    }
    return text;
}

class NetWorkLimitsTest : public NetWorkFixture {
  protected:
    void CreateLoggedIn(bool newMode) {
        Create(std::string(kThreeDomains) + (newMode ? "new_mode=1\n" : "new_mode=0\n"));
        ConnectAndLogIn();
    }

    // The envelope text this session writes for a message of `type`, apart from
    // the value of its "data" (the sequence number keeps its one digit here).
    std::size_t EnvelopeOverhead(const std::string& type) {
        EXPECT_TRUE(net->SendNetMessage(type, "probe", "", enNetQueuePriority(2), false));
        net->RunLoopOnce(100);
        EXPECT_EQ(fake.WriteCount(), 1u);
        const SentFrame frame = ParseSentFrame(fake.Writes().at(0));
        fake.ClearWrites();
        return frame.envelope.size() - EnvelopeMember(frame.envelope, "data").size();
    }

    // Sends `data` as `type`; the length of the frame body written, -1 for none.
    int64_t SentBodyLength(const std::string& type, const std::string& data) {
        EXPECT_TRUE(net->SendNetMessage(type, data, "", enNetQueuePriority(2), false));
        net->RunLoopOnce(100);
        if (fake.WriteCount() == 0) {
            return -1;
        }
        const int64_t length = ParseSentFrame(fake.Writes().at(0)).length;
        EXPECT_EQ(static_cast<std::size_t>(length), fake.Writes().at(0).size() - 6);
        fake.ClearWrites();
        return length;
    }

    // A message over the limit was dropped, counted and logged, and the session
    // goes on: the next message leaves and nothing is retried.
    void ExpectDroppedAndSessionGoesOn(LogCapture& log) {
        EXPECT_TRUE(log.Has(3, "T_MSG_BIG dropped: its frame body of"));
        EXPECT_EQ(net->SendBufferForTest().FetchAndClearDropCount(), 1u);
        EXPECT_TRUE(net->IsConnect());
        EXPECT_GT(SentBodyLength("T_MSG_AFTER", "x"), 0) << "the queue behind it is not jammed";
        net->RunLoopOnce(100);
        EXPECT_EQ(fake.WriteCount(), 0u) << "the dropped message never comes back";
    }
};

TEST_F(NetWorkLimitsTest, ClassicModeWritesTheLargestBodyThatFitsAndDropsOneByteMore) {
    // A long app version makes the envelope longer than the queue's estimate, so
    // one byte more passes the queue and only serialization can tell.
    hostConfig->SetValue("client_version", std::string(64, '9'));
    CreateLoggedIn(false);
    const std::size_t overhead = EnvelopeOverhead("T_MSG_BIG");
    auto body = [&](std::size_t p) {
        return Base64Size(AesSize(overhead + Base64Size(AesSize(p))));
    };
    const std::size_t fits =
        LastFitting(0, kMaxBody, [&](std::size_t p) { return body(p) <= kMaxBody; });
    ASSERT_GT(fits, 2900000u);

    EXPECT_EQ(SentBodyLength("T_MSG_BIG", std::string(fits, 'a')), int64_t(body(fits)));

    LogCapture log;
    EXPECT_EQ(SentBodyLength("T_MSG_BIG", std::string(fits + 1, 'a')), -1);
    ExpectDroppedAndSessionGoesOn(log);
}

TEST_F(NetWorkLimitsTest, NewModeDecidesOnTheCompressedBody) {
    CreateLoggedIn(true);
    const std::size_t overhead = EnvelopeOverhead("T_MSG_BIG");
    const std::string text = RandomText(4500000);
    auto body = [&](std::size_t p) {
        const std::size_t compressed = olm::CZipUtil::CompressBySnappy(text.substr(0, p)).size();
        return Base64Size(overhead + Base64Size(AesSize(compressed)));
    };
    const std::size_t fits =
        LastFitting(0, text.size(), [&](std::size_t p) { return body(p) <= kMaxBody; });
    ASSERT_LE(body(fits), kMaxBody);
    ASSERT_GT(body(fits + 1), kMaxBody);

    EXPECT_EQ(SentBodyLength("T_MSG_BIG", text.substr(0, fits)), int64_t(body(fits)));

    LogCapture log;
    EXPECT_EQ(SentBodyLength("T_MSG_BIG", text.substr(0, fits + 1)), -1);
    ExpectDroppedAndSessionGoesOn(log);
}

// In classic mode the payload's size alone can tell that no envelope would carry
// it: the queue call refuses it and counts the drop. New mode compresses, so
// only serialization can tell there.
TEST_F(NetWorkLimitsTest, ClassicModeRefusesAtQueueTimeWhatNoEnvelopeCouldCarry) {
    // The shortest envelope: every configured field empty, a one-digit sequence.
    stEnvelopeContext shortest;
    shortest.strDefaultKey = kDefaultKey;
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(std::string(32, 'k'));
    std::string type = "T_MSG_BIG", body;
    ASSERT_TRUE(CProtocol::SerializeWith(shortest, type, "x", "", body, ""));
    std::string envelope;
    ASSERT_TRUE(codec_test::RuntimeAes(false, olm::CAlgorithmUtil::fromBase64(body), kDefaultKey,
                                       envelope));
    const std::size_t overhead = envelope.size() - EnvelopeMember(envelope, "data").size();
    const std::size_t fits = LastFitting(0, kMaxBody, [&](std::size_t p) {
        return Base64Size(AesSize(overhead + Base64Size(AesSize(p)))) <= kMaxBody;
    });

    struct Case {
        bool newMode;
        std::size_t bytes;
        bool queued;
    };
    const Case cases[] = {{false, fits, true},
                          {false, fits + 1, false},
                          {true, fits + 1, true},
                          {true, 6000000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.newMode ? " new mode" : " classic mode"));
        Create(std::string(kThreeDomains) + (c.newMode ? "new_mode=1\n" : "new_mode=0\n"));
        EXPECT_EQ(net->SendNetMessage("T_MSG_BIG", std::string(c.bytes, 'a'), "",
                                      enNetQueuePriority(2), false),
                  c.queued);
        EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), c.queued ? 1u : 0u);
        EXPECT_EQ(net->SendBufferForTest().FetchAndClearDropCount(), c.queued ? 0u : 1u);
    }
}

TEST_F(NetWorkLimitsTest, NoLoginLeavesWithoutAUsableServerPublicKey) {
    const std::string path = m_appDir.file("conf/server_public.pem");
    const std::string good = ServerKey().PublicKeyPem();
    tarvo_test::TestRsaKey weak(1024);
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", [&] { ::unlink(path.c_str()); }, "cannot be read: No such file or directory"},
        {"not a key", [&] { tarvo_test::WriteFile(path, "hello\n"); }, "is not a PEM public key"},
        {"refused", [&] { tarvo_test::WriteFile(path, weak.PublicKeyPem()); },
         "is refused: not an RSA public key of at least 2048 bits"},
        {"unreadable",
         [&] {
             tarvo_test::WriteFile(path, good);
             ::chmod(path.c_str(), 0);
         },
         "cannot be read: Permission denied"},
    };
    Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "unreadable" && ::geteuid() == 0) {
            continue; // root reads it all the same
        }
        ASSERT_TRUE(tarvo_test::WriteFile(path, good));
        ConnectAndLogIn(); // the good key is loaded now: a bad file must not fall back on it
        net->DisConnect(false);
        c.spoil();
        LogCapture log;

        EXPECT_FALSE(net->Connect());
        net->RunLoopOnce(100);

        EXPECT_TRUE(log.Has(2, path + " " + c.reason)) << log.All();
        EXPECT_FALSE(net->IsConnect()) << "local clients see status 0";
        EXPECT_EQ(fake.WriteCount(), 0u);
        ::chmod(path.c_str(), 0600);
    }
    // The key is read again on each attempt.
    ASSERT_TRUE(tarvo_test::WriteFile(path, good));
    ConnectAndLogIn();
}

bool FailingRandom(unsigned char*, std::size_t) {
    return false;
}

TEST_F(NetWorkLimitsTest, AFailingRandomSourceSendsNoLogin) {
    Create();
    CProtocolKey::SetRandomSourceForTest(&FailingRandom);
    LogCapture log;
    const bool queued = net->Connect();
    net->RunLoopOnce(100);
    CProtocolKey::SetRandomSourceForTest(nullptr);

    EXPECT_TRUE(queued) << "the key is made when the login is written";
    EXPECT_EQ(fake.WriteCount(), 0u);
    EXPECT_FALSE(net->IsConnect());
    EXPECT_TRUE(log.Has(2, "random source failed")) << log.All();
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u);

    ConnectAndLogIn(); // the next attempt logs in
}

TEST_F(NetWorkLimitsTest, EachConnectQueuesALoginOfItsOwn) {
    Create();
    hostConfig->localIps = {"10.1.2.3"};
    ASSERT_TRUE(net->Connect()); // closed again before its login was written
    net->DisConnect(false);
    hostConfig->localIps = {"10.9.9.9"};

    ASSERT_TRUE(net->Connect());
    net->RunLoopOnce(100);
    CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
    net->RunLoopOnce(100);

    ASSERT_EQ(fake.WriteCount(), 1u) << "one login, not the old one beside the new";
    const std::string data = EnvelopeMember(ParseSentFrame(fake.Writes()[0]).envelope, "data");
    EXPECT_EQ(EnvelopeMember(data, "ip_list"), "[\"10.9.9.9\"]");
    EXPECT_EQ(net->SendBufferForTest().GetBufferMsgCount(), 0u);
}

} // namespace
} // namespace session_test
