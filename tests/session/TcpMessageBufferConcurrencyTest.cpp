// The outgoing buffer under the threads that really use it: agent modules queue
// from several threads while the network thread marks, sends and unmarks. Run
// under TSan by CI as well.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/OnlineClientConf.h"
#include "session/TcpMessageBuffer.h"

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 500;

TEST(TcpMessageBufferConcurrency, EveryMessageQueuedFromManyThreadsIsSentOnceInQueueOrder) {
    CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr); // the default count limit
    CTcpMessageBuffer buffer;
    std::atomic<int> producersLeft{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&buffer, &producersLeft, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                __SendMessage message;
                message.strType = std::to_string(p) + ":" + std::to_string(i);
                message.strData = "payload";
                EXPECT_TRUE(
                    buffer.PushMessage(message, static_cast<unsigned>(i % 5), false, false));
            }
            --producersLeft;
        });
    }

    // The network thread's side: one message marked at a time, sent or retried.
    std::vector<std::string> sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int retries = 0;
    while (static_cast<int>(sent.size()) < kProducers * kPerProducer &&
           std::chrono::steady_clock::now() < deadline) {
        __SendMessage marked;
        unsigned priority = 5;
        if (!buffer.MarkSendMessage(marked, priority)) {
            std::this_thread::yield();
            continue;
        }
        if (++retries % 7 == 0) {
            ASSERT_TRUE(buffer.UnmarkSendingMessage(priority, MESSAGE_RETRY));
            continue;
        }
        ASSERT_TRUE(buffer.UnmarkSendingMessage(priority, MESSAGE_SENT));
        sent.push_back(marked.strType);
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(producersLeft.load(), 0);

    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    // Once each, and each producer's messages of one priority in the order queued.
    std::map<std::string, int> seen;
    std::map<std::pair<int, int>, int> lastIndex; // (producer, priority) -> index
    for (const std::string& type : sent) {
        ++seen[type];
        const int producer = std::stoi(type.substr(0, type.find(':')));
        const int index = std::stoi(type.substr(type.find(':') + 1));
        const auto key = std::make_pair(producer, index % 5);
        const auto last = lastIndex.find(key);
        if (last != lastIndex.end()) {
            EXPECT_LT(last->second, index) << type;
        }
        lastIndex[key] = index;
    }
    EXPECT_EQ(seen.size(), sent.size());
    EXPECT_EQ(buffer.GetBufferMsgCount(), 0u);
    EXPECT_EQ(buffer.GetBufferSize(), 0u);
    EXPECT_EQ(buffer.FetchAndClearDropCount(), 0u);
}

} // namespace
