#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/Singleton.h"
#include "host/Config.h"
#include "host/MsgTransmitProxy.h"
#include "olm/ToolUtil.h"
#include "support/LogCapture.h"
#include "support/ManualTimerService.h"
#include "support/NullTransmit.h"
#include "support/WaitFor.h"

namespace heartbeat_test {

struct Sent {
    std::string type, data;
    int priority = -1;
};

// The module's transmit interface as the mergers see it: records every message
// and accepts or refuses as the test says.
class RecordingTransmit : public tarvo_test::NullTransmit {
  public:
    bool SendNetMessage(const std::string& type, const std::string& data, const std::string&,
                        enNetQueuePriority priority, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({type, data, static_cast<int>(priority)});
        return accept;
    }
    std::vector<Sent> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    std::mutex mutex;
    std::vector<Sent> sent; // guarded by mutex
    bool accept = true;
};

inline Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A merger's world: manual clock and timers, a temp application directory, the
// host configuration, the transmit interface behind the host's proxy, and the log.
class HeartbeatFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        olm::CToolUtil::SetApplicationDirPath(appDir.path());
        config = new CConfig;
        CSingleton<CConfig>::SetInstanceForTest(config);
        auto* proxy = new CMsgTransmitProxy;
        CSingleton<CMsgTransmitProxy>::SetInstanceForTest(proxy);
        transmit = new RecordingTransmit;
        proxy->InitProxy(transmit);
    }
    void TearDown() override {
        CSingleton<CMsgTransmitProxy>::SetInstanceForTest(nullptr);
        CSingleton<CConfig>::SetInstanceForTest(nullptr);
        olm::CToolUtil::SetApplicationDirPath("");
    }

    // The messages of one type sent so far, parsed.
    std::vector<Json::Value> TakeSent(const std::string& type) {
        std::vector<Json::Value> out;
        for (const Sent& sent : transmit->Take()) {
            EXPECT_EQ(sent.type, type);
            EXPECT_EQ(sent.priority, 2);
            out.push_back(Parse(sent.data));
        }
        return out;
    }

    tarvo_test::TempDir appDir;
    tarvo_test::ManualTime time;
    tarvo_test::LogCapture log;
    CConfig* config = nullptr;
    RecordingTransmit* transmit = nullptr;
};

} // namespace heartbeat_test
