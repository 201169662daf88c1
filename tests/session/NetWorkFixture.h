#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/SessionStatus.h"
#include "olm/AlgorithmUtil.h"
#include "olm/OpensslInterface.h"
#include "olm/ToolUtil.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "protocol/Wire.h"
#include "session/ModuleTestReset.h"
#include "session/NetWork.h"
#include "support/DefaultKey.h"
#include "support/FakeTcpTransport.h"
#include "support/ManualTimerService.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace session_test {

using tarvo_test::kDefaultKey;
constexpr int kPort = 9000;
constexpr const char* kThreeDomains = "t_srv_domain=10.0.0.1|10.0.0.2|10.0.0.3\n"
                                      "t_srv_port=9000\n";

// The host configuration with the local addresses the test chooses.
class FakeHostConfig : public CConfig {
  public:
    std::vector<std::string> localIps{"10.1.2.3"};
    std::atomic<int> emptyAnswers{0}; // answers with no address before localIps
    std::atomic<int> calls{0};
    bool GetLocalIpList(std::vector<std::string>& out, int /*max*/) override {
        ++calls;
        if (emptyAnswers > 0) {
            --emptyAnswers;
            out.clear();
            return false;
        }
        out = localIps;
        return !out.empty();
    }
};

inline std::string Header(uint16_t type, int32_t length) {
    return CWire::Header(type, length);
}

// A frame as the server sends it: Base64 of the envelope encrypted under the
// default key.
inline std::string ServerBody(const std::string& envelope) {
    std::string body;
    EXPECT_TRUE(CProtocol::SealBody(envelope, false, kDefaultKey, body));
    return body;
}
inline std::string ServerFrame(const std::string& envelope,
                               uint16_t type = CWire::kClassicDataFrame) {
    return CWire::Frame(type, ServerBody(envelope));
}
inline std::string PlainEnvelope(const std::string& type, const std::string& data = "{}") {
    return "{\"type\":\"" + type + "\",\"safe_mode\":0,\"data\":" + data + "}";
}

// A frame the module wrote, split into header and envelope text.
struct SentFrame {
    uint16_t type = 0;
    int32_t length = -1;
    std::string envelope;
};
inline SentFrame ParseSentFrame(const std::string& bytes) {
    SentFrame frame;
    if (bytes.size() < CWire::kHeaderBytes) {
        return frame;
    }
    const stTLV header = CWire::DecodeHeader(bytes.data());
    frame.type = header.GetType();
    frame.length = header.GetLength();
    CProtocol::OpenBody(bytes.substr(CWire::kHeaderBytes), frame.type == CWire::kNewModeDataFrame,
                        kDefaultKey, frame.envelope);
    return frame;
}
inline std::string EnvelopeMember(const std::string& envelope, const std::string& name) {
    for (const auto& member : codec_test::MembersInOrder(envelope)) {
        if (member.first == name) {
            return member.second;
        }
    }
    return "";
}

// A session object without its network thread, on a fake transport, a manual clock
// and timer service and a temp application directory. Tests drive RunLoopOnce and
// the timers themselves.
class NetWorkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetModuleStateForTest();
        olm::CToolUtil::SetApplicationDirPath(m_appDir.path());
        hostConfig = new FakeHostConfig;
        CSingleton<CConfig>::SetInstanceForTest(hostConfig);
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(new CGlobalDomainConfig);
        mt = new CMtIntf;
        CSingleton<CMtIntf>::SetInstanceForTest(mt);
        CSingleton<COnlineClientConf>::SetInstanceForTest(new COnlineClientConf); // Start needs it
        // No login leaves without a server key to seal its client key for.
        ASSERT_TRUE(tarvo_test::WriteFile(m_appDir.file("conf/server_public.pem"),
                                          ServerKey().PublicKeyPem()));
    }

    // One key for every test: making a 2048-bit key takes a while.
    static tarvo_test::TestRsaKey& ServerKey() {
        static tarvo_test::TestRsaKey key(2048);
        return key;
    }
    void TearDown() override {
        net.reset();
        ResetModuleStateForTest();
        CSingleton<CSessionStatus>::SetInstanceForTest(nullptr);
    }

    // A status record for the session to keep, removed at TearDown.
    CSessionStatus* UseStatusRecord() {
        auto* status = new CSessionStatus;
        CSingleton<CSessionStatus>::SetInstanceForTest(status);
        return status;
    }

    // With `withThread` the network thread runs its own passes: the test then
    // never calls RunLoopOnce.
    void Create(const std::string& config = std::string(kThreeDomains) + "new_mode=1\n",
                bool withThread = false) {
        ASSERT_TRUE(tarvo_test::WriteFile(m_appDir.file("conf/network_config"), config));
        net = std::make_unique<CNetWork>(withThread);
        net->TcpSessionForTest().SetTransportForTest(fake.MakeTransport());
    }

    // Connects and sends the login, then lets other messages go as the login
    // response would.
    void ConnectAndLogIn() {
        ASSERT_TRUE(net->Connect());
        net->RunLoopOnce(100);
        ASSERT_EQ(fake.WriteCount(), 1u) << "the login goes first";
        CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);
        fake.ClearWrites();
    }

    std::vector<std::string> AttemptedHosts() const {
        std::vector<std::string> hosts;
        for (const auto& attempt : fake.ConnectAttempts()) {
            hosts.push_back(attempt.host);
        }
        return hosts;
    }

    CHistoryInfoCache& History() { return *CSingleton<CHistoryInfoCache>::GetInstance(); }
    CNetWorkConfig& NetConfig() { return *CSingleton<CNetWorkConfig>::GetInstance(); }
    const std::string& AppDir() const { return m_appDir.path(); }

    tarvo_test::TempDir m_appDir;
    tarvo_test::ManualTime time;
    tarvo_test::FakeTcpTransport fake;
    FakeHostConfig* hostConfig = nullptr;
    CMtIntf* mt = nullptr;
    std::unique_ptr<CNetWork> net;
};

} // namespace session_test
