// The session object in this process against a real tarvo-refserver: eight threads
// queue messages as fast as they can at every priority and size (some larger than
// a frame or the whole buffer, some dropped at a disconnect) while the server
// pushes, keep-alives flow and the server goes away twice. Nothing deadlocks, the
// buffer's limits hold at every sample, every message is accounted for at its
// priority, and the server received what the session counted as sent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "host/OnlineClientConf.h"
#include "integration/RefServerProcess.h"
#include "session/ModuleTestReset.h"
#include "session/NetWorkFixture.h"

namespace tarvo_e2e {
namespace {

using namespace std::chrono_literals;
using Buffer = CTcpMessageBuffer;
using tarvo_test::WaitFor;

// FixedCountConf hands this to the buffer as its message limit, and the sampling thread checks
// against it.
constexpr long kCountLimit = 600;
constexpr const char* kLoadType = "T_MSG_LOAD";

bool UnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    // GCC defines the macro tested above, while Clang answers through __has_feature. That check
    // sits in a nested #if because a compiler without __has_feature could not parse the call on
    // the #elif line.
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// TARVO_LOAD_SECONDS overrides the length of the load phase (shorter under TSan).
int LoadSeconds() {
    if (const char* text = std::getenv("TARVO_LOAD_SECONDS")) {
        // atoi gives 0 for text that is not a number, so an empty, malformed, zero or negative
        // value falls through to the default of 4 or 10 seconds.
        const int seconds = std::atoi(text);
        if (seconds > 0) {
            return seconds;
        }
    }
    return UnderThreadSanitizer() ? 4 : 10;
}

// Pins the message count limit so that it does not depend on the configuration. Only the base
// kCountBase is replaced, by 600; any other base is returned unchanged.
class FixedCountConf : public COnlineClientConf {
  public:
    long CalcMaxCountWithQueueSizeRatio(long base) override {
        return base == Buffer::kCountBase ? kCountLimit : base;
    }
};

// What one producer thread offered and what the buffer took, per priority.
struct stTally {
    // Each producer writes only its own tally, so there is no lock; the totals are read after the
    // threads are joined.
    uint64_t calls[Buffer::kQueueCount] = {};
    uint64_t taken[Buffer::kQueueCount] = {};
    std::set<std::string> takenIds;
};

class LoadBalanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetModuleStateForTest();
        olm::CToolUtil::SetApplicationDirPath(m_appDir.path());
        CSingleton<CConfig>::SetInstanceForTest(new session_test::FakeHostConfig);
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(new CGlobalDomainConfig);
        CSingleton<CMtIntf>::SetInstanceForTest(new CMtIntf);
        CSingleton<COnlineClientConf>::SetInstanceForTest(new FixedCountConf);
    }
    void TearDown() override {
        m_net.reset();
        ResetModuleStateForTest();
        if (m_server) {
            m_server->Stop();
        }
    }

    // The first start passes no port and remembers the one the server reports. Later starts ask
    // for that same port, because network_config is written only once and the session reconnects
    // to the address in it.
    bool StartServer() {
        std::vector<std::string> options = {"--keepalive-ms", "200"};
        if (m_port != 0) {
            options.insert(options.end(), {"--tcp-port", std::to_string(m_port)});
        }
        if (!m_server->Start(options)) {
            return false;
        }
        m_port = m_server->TcpPort();
        return true;
    }

    // A connection alone is not enough: the login key must have arrived as well.
    bool LoggedIn() {
        return m_net->IsConnect() && !CProtocolKey::GetInstance()->IsWaitForLoginKey();
    }

    tarvo_test::TempDir m_appDir;
    tarvo_test::TempDir m_serverRoot;
    std::unique_ptr<CRefServerProcess> m_server;
    std::unique_ptr<CNetWork> m_net;
    int m_port = 0;
};

// One message's payload: its id and priority first, then padding to its size.
std::string Payload(const std::string& id, unsigned priority, std::size_t size) {
    std::string text = "{\"id\":\"" + id + "\",\"p\":" + std::to_string(priority) + ",\"pad\":\"";
    // The 2 stands for the closing quote and brace. Id "0-0" at priority 0 gives 25 bytes of
    // opening text, so for size 60 it adds 33 letters and the result is exactly 60 bytes. A size
    // too small for the fixed text is exceeded, not cut.
    if (size > text.size() + 2) {
        text.append(size - text.size() - 2, 'x');
    }
    return text + "\"}";
}

TEST_F(LoadBalanceTest, CountsBalanceAtEveryPriorityThroughDisconnectsAndPushes) {
    m_server = std::make_unique<CRefServerProcess>(m_serverRoot.path() + "/server");
    ASSERT_TRUE(StartServer()) << m_server->Log();
    // The configuration must be on disk before the session starts, and it needs the running
    // server's port and key path.
    ASSERT_TRUE(
        tarvo_test::WriteFile(m_appDir.file("conf/network_config"),
                              "t_srv_domain=127.0.0.1\nt_srv_port=" + std::to_string(m_port) +
                                  "\nnetwork_loop_time=2\nverify_uuid=0\nnew_mode=0\n"
                                  "server_public_key=" +
                                  m_server->PublicKeyPath() + "\n"));
    m_net = std::make_unique<CNetWork>(true);
    ASSERT_TRUE(m_net->Start());
    m_net->SetReconnectDelayForTest(1);
    ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }, 30s)) << m_server->Log();

    const int seconds = LoadSeconds();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> samples{0}, maxCount{0}, maxBytes{0}, overLimit{0}, unbalanced{0};
    // Sized before the threads start and never resized, so the references the producers hold stay
    // valid.
    std::vector<stTally> tallies(8);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < tallies.size(); ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats the same choices in each run, with a different
            // sequence for each thread.
            std::mt19937 random(t + 1);
            stTally& tally = tallies[t];
            // Sizes: mostly small, some large, a few beyond one frame, rarely beyond
            // the whole buffer.
            const std::size_t sizes[] = {60, 300, 2000, 20000, 200000};
            for (uint64_t n = 0; !stop.load(); ++n) {
                const unsigned priority = random() % Buffer::kQueueCount;
                std::size_t size = sizes[random() % 5];
                // Out of 4000 values, 0 selects a payload beyond the whole buffer and 1 to 3
                // select one beyond a frame; the rest keep the size chosen above.
                const unsigned rare = random() % 4000;
                if (rare == 0) {
                    size = Buffer::kMaxPayloadBytes + 1; // beyond the whole buffer
                } else if (rare < 4) {
                    size = 4200000; // beyond one frame once encoded
                }
                const bool dropOnDisconnect = random() % 4 == 0;
                const std::string id = std::to_string(t) + "-" + std::to_string(n);
                const std::string data = Payload(id, priority, size);
                const auto level = static_cast<enNetQueuePriority>(priority);
                // Even numbers go out as plain messages and odd ones as object messages. A refused
                // message is not retried: it stays in calls but not in taken.
                const bool taken =
                    n % 2 == 0 ? m_net->SendNetMessage(kLoadType, data, "", level, dropOnDisconnect)
                               : m_net->SendNetObjMessage(kLoadType, data, "obj-" + id, "", level,
                                                          dropOnDisconnect);
                ++tally.calls[priority];
                if (taken) {
                    ++tally.taken[priority];
                    tally.takenIds.insert(id);
                }
            }
        });
    }
    threads.emplace_back([&] {
        Buffer& buffer = m_net->SendBufferForTest();
        while (!stop.load()) {
            // Count and bytes come from separate calls while other threads change the queue, so
            // each is compared with its own limit and never with the other.
            const uint64_t count = buffer.GetBufferMsgCount();
            const uint64_t bytes = buffer.GetBufferSize();
            ++samples;
            // A login is queued beyond the limits on purpose: at most one at a time.
            if (count > static_cast<uint64_t>(kCountLimit) + 1 ||
                bytes > Buffer::kMaxPayloadBytes) {
                ++overLimit;
            }
            for (unsigned p = 0; p < Buffer::kQueueCount; ++p) {
                // One copy per priority is checked on its own: what was submitted must equal sent
                // plus queued plus the drops for all reasons, even in the middle of the load.
                const Buffer::stPriorityCounts c = buffer.CountsOf(p);
                uint64_t accounted = c.sent + c.queued;
                for (uint64_t dropped : c.dropped) {
                    accounted += dropped;
                }
                unbalanced += accounted == c.submitted ? 0 : 1;
            }
            // Loading and then storing is not one atomic step, but this thread is the only writer,
            // so no peak is lost.
            maxCount = std::max(maxCount.load(), count);
            maxBytes = std::max(maxBytes.load(), bytes);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> pushes{0};
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            // A push can fail while the server is down, so only the successful ones are counted,
            // and a failure does not fail the test.
            if (m_server->Push({"--type", "T_MSG_LOAD_PUSH", "--data",
                                "{\"push\":" + std::to_string(n) + "}"}) == 0) {
                ++pushes;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // The server goes away twice; the session comes back each time.
    const auto start = std::chrono::steady_clock::now();
    int restarts = 0;
    for (int close = 1; close <= 2; ++close) {
        // The stops fall at one and two thirds of the load: 3333 ms and 6666 ms for 10 seconds.
        // The times are absolute, so a slow restart does not push back what follows.
        std::this_thread::sleep_until(start +
                                      std::chrono::milliseconds(seconds * 1000 * close / 3));
        EXPECT_EQ(m_server->Stop(), 0);
        ASSERT_TRUE(StartServer()) << m_server->Log();
        ++restarts;
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    // Set before the joins, as each thread loops until it sees the flag.
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }, 30s)) << "no session after the restarts";
    // On a connection that stays, everything taken reaches the server: a last batch
    // at every priority after the load. (Frames written just before the server went
    // away are lost with its socket: the protocol has no acknowledgement.)
    Buffer& buffer = m_net->SendBufferForTest();
    // The last batch needs an empty queue: with leftovers near the limit of 600, some of its
    // messages could be refused or evicted.
    EXPECT_TRUE(WaitFor([&] { return buffer.GetBufferMsgCount() == 0; }, 60s))
        << buffer.GetBufferMsgCount() << " messages still queued after the load";
    // The first producer has ended, so its tally can be reused; the batch then enters the totals
    // below like any other message.
    stTally& last = tallies.front();
    for (unsigned n = 0; n < 100; ++n) {
        const unsigned priority = n % Buffer::kQueueCount;
        const std::string id = "last-" + std::to_string(n);
        ++last.calls[priority];
        ASSERT_TRUE(m_net->SendNetMessage(kLoadType, Payload(id, priority, 100), "",
                                          static_cast<enNetQueuePriority>(priority), false));
        ++last.taken[priority];
        last.takenIds.insert(id);
    }
    // An empty queue means only that the messages were written out, so the server's own records
    // are waited for next.
    EXPECT_TRUE(WaitFor([&] { return buffer.GetBufferMsgCount() == 0; }, 60s))
        << buffer.GetBufferMsgCount() << " messages still queued";
    std::set<std::string> lastSeen;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const stReceived& r : m_server->Received()) {
                if (r.payload.rfind("{\"id\":\"last-", 0) == 0) {
                    // Twenty characters are enough to tell the ids apart: "last-1" is followed by
                    // its closing quote, so it differs from "last-10". The set makes repeated
                    // polls over the same records harmless.
                    lastSeen.insert(r.payload.substr(0, 20));
                }
            }
            return lastSeen.size() == 100;
        },
        30s))
        << lastSeen.size() << " of the last 100 reached the server";

    EXPECT_EQ(overLimit.load(), 0u) << "samples beyond the count or byte limit";
    EXPECT_EQ(unbalanced.load(), 0u) << "samples where the counts did not balance";
    EXPECT_GT(samples.load(), 100u);

    uint64_t calls[Buffer::kQueueCount] = {}, taken[Buffer::kQueueCount] = {};
    std::set<std::string> takenIds;
    for (const stTally& tally : tallies) {
        for (unsigned p = 0; p < Buffer::kQueueCount; ++p) {
            calls[p] += tally.calls[p];
            taken[p] += tally.taken[p];
        }
        takenIds.insert(tally.takenIds.begin(), tally.takenIds.end());
    }

    // The server's records: each load message once, only ones the buffer took.
    uint64_t received[Buffer::kQueueCount] = {};
    uint64_t logins = 0, duplicates = 0, strangers = 0;
    std::set<std::string> seen;
    // Logins are counted for the priority 0 figures and records of other types are skipped, so
    // only load messages reach the checks on ids.
    for (const stReceived& r : m_server->Received()) {
        EXPECT_EQ(r.error, "") << r.type;
        if (r.type == "T_MSG_LOGIN") {
            ++logins;
            continue;
        }
        if (r.type != kLoadType) {
            continue;
        }
        rapidjson::Document doc;
        doc.Parse(r.payload.c_str());
        // The priority is used as an array index below, so its type and range are checked first.
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("id") && doc["id"].IsString() &&
                    doc.HasMember("p") && doc["p"].IsUint() && doc["p"].GetUint() < 5)
            << r.payload.substr(0, 80);
        const std::string id = doc["id"].GetString();
        // insert reports false in its second field when the id is already there, which marks a
        // second delivery of one message.
        duplicates += seen.insert(id).second ? 0 : 1;
        strangers += takenIds.count(id) ? 0 : 1;
        ++received[doc["p"].GetUint()];
    }
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(strangers, 0u) << "received messages the buffer had refused";

    // Indexed by drop reason, so the order and number of names must follow the buffer's reasons.
    const char* const reasons[] = {"oversize", "full",       "evicted", "unsendable",
                                   "aged",     "disconnect", "replaced"};
    uint64_t lost = 0;
    for (unsigned p = 0; p < Buffer::kQueueCount; ++p) {
        const Buffer::stPriorityCounts c = buffer.CountsOf(p);
        uint64_t dropped = 0;
        std::string byReason;
        for (unsigned r = 0; r < Buffer::kDropReasonCount; ++r) {
            dropped += c.dropped[r];
            if (c.dropped[r] != 0) {
                byReason += std::string(" ") + reasons[r] + "=" + std::to_string(c.dropped[r]);
            }
        }
        EXPECT_EQ(c.submitted, c.sent + dropped + c.queued) << "priority " << p;
        // Priority 0 also carries the session's logins.
        const uint64_t own = p == 0 ? logins : 0;
        EXPECT_GE(c.submitted, calls[p]) << "priority " << p;
        // Refused calls count as submitted too, so at priorities other than 0 the two bounds force
        // equality with calls. Priority 0 may exceed it by restarts + 8, which is 10 after two
        // restarts, to leave room for logins.
        EXPECT_LE(c.submitted, calls[p] + (p == 0 ? restarts + 8 : 0)) << "priority " << p;
        // Sent may be larger, as frames written just before a stop are lost, but the server can
        // never hold more than was sent.
        EXPECT_LE(received[p] + own, c.sent) << "priority " << p;
        // The min keeps the unsigned subtraction from wrapping to a huge number if the check above
        // has failed.
        lost += c.sent - std::min(c.sent, received[p] + own);
        std::printf(
            "[ figures  ] priority %u: submitted %llu (producers %llu, taken %llu) sent %llu"
            " received %llu queued %llu dropped %llu:%s\n",
            p, static_cast<unsigned long long>(c.submitted),
            static_cast<unsigned long long>(calls[p]), static_cast<unsigned long long>(taken[p]),
            static_cast<unsigned long long>(c.sent),
            static_cast<unsigned long long>(received[p] + own),
            static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(dropped),
            byReason.c_str());
    }
    // These figures are for the reader and decide nothing; in particular, messages sent but not
    // received are reported and do not fail the test.
    std::printf("[ figures  ] %d s, %d server restarts, %d pushes, %llu samples, peak %llu messages"
                " / %llu bytes, %llu logins, sent but not received %llu\n",
                seconds, restarts, pushes.load(), static_cast<unsigned long long>(samples.load()),
                static_cast<unsigned long long>(maxCount.load()),
                static_cast<unsigned long long>(maxBytes.load()),
                static_cast<unsigned long long>(logins), static_cast<unsigned long long>(lost));
}

} // namespace
} // namespace tarvo_e2e
