// Construction, timers and teardown order of the session object, and the module
// loaded with dlopen the way the host loads it.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/Ipc.h"
#include "host/Monitor.h"
#include "host/MsgTransmitProxy.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "olm/OpensslInterface.h"
#include "olm/ToolUtil.h"
#include "session/NetWork.h"
#include "support/FakeIpc.h"
#include "support/ManualTimerService.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace {

// Records the host calls the session object makes, in order, and checks at the
// first unregistration that the timers and the network thread are gone.
struct HostCallLog {
    std::vector<std::string> calls;
    std::function<void()> onFirstUnregister;
    void Record(const std::string& call, bool unregister) {
        if (unregister && onFirstUnregister) {
            auto check = std::move(onFirstUnregister);
            onFirstUnregister = nullptr;
            check();
        }
        calls.push_back(call);
    }
};

class RecordingMonitor : public CMonitor {
  public:
    explicit RecordingMonitor(HostCallLog& log) : m_log(log) {}
    void AddMonitorPoint(IMonitorInfo*) override { m_log.Record("AddMonitorPoint", false); }
    void RemoveMonitorPoint(IMonitorInfo*) override { m_log.Record("RemoveMonitorPoint", true); }
    void SetThreadHeartbeat(unsigned int, const std::string&, int) override {}

  private:
    HostCallLog& m_log;
};

class RecordingMtIntf : public CMtIntf {
  public:
    explicit RecordingMtIntf(HostCallLog& log) : m_log(log) {}
    void RegMtInfoCallback(IMtInfo*) override { m_log.Record("RegMtInfoCallback", false); }
    void UnRegMtInfoCallback(IMtInfo*) override { m_log.Record("UnRegMtInfoCallback", true); }

  private:
    HostCallLog& m_log;
};

class NetWorkLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        olm::CToolUtil::SetApplicationDirPath(m_appDir.path());
        WriteConfig("network_loop_time=10\n");
        ipc = new tarvo_test::FakeIpc;
        ipc->onCall = [this](const std::string& call, bool release) { log.Record(call, release); };
        CSingleton<CIpc>::SetInstanceForTest(ipc);
        CSingleton<CMonitor>::SetInstanceForTest(new RecordingMonitor(log));
        CSingleton<CMtIntf>::SetInstanceForTest(new RecordingMtIntf(log));
        CSingleton<COnlineClientConf>::SetInstanceForTest(new COnlineClientConf); // Start needs it
    }
    void TearDown() override {
        CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr);
        CSingleton<CMtIntf>::SetInstanceForTest(nullptr);
        CSingleton<CMonitor>::SetInstanceForTest(nullptr);
        CSingleton<CIpc>::SetInstanceForTest(nullptr);
    }
    void WriteConfig(const std::string& text) {
        ASSERT_TRUE(tarvo_test::WriteFile(m_appDir.file("conf/network_config"), text));
    }

    tarvo_test::TempDir m_appDir;
    tarvo_test::ManualTime time;
    HostCallLog log;
    tarvo_test::FakeIpc* ipc = nullptr;
};

TEST_F(NetWorkLifecycleTest, ConstructionRegistersWithTheHostAndStartsTheNamedTimers) {
    auto net = std::make_unique<CNetWork>(false);

    // The dispatch thread, a member, registers first; then the session object.
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"RegVirtualClient:protocol_ipc_client", "AddMonitorPoint",
                                        "RegVirtualClient:network_ipc_client", "RegClientMsg",
                                        "AddMonitorPoint", "RegMtInfoCallback"}));
    EXPECT_EQ(ipc->RegisteredTypes(),
              (std::set<std::string>{"T_MSG_LOCAL_SCAN", "T_MSG_LOCAL_SCAN_RSP",
                                     "T_MSG_UPDATE_IPC_HEART", "T_MSG_MORROWKITMONITOR_IPC_HEART",
                                     "INTERNAL_MSG_REQUEST_CONTAINER_INFO",
                                     "T_MSG_ORV_DETECT_EVENT_ORVNET", "T_MSG_SERVICE_SWITCH"}));
    EXPECT_EQ(ipc->RegisteredNames(),
              (std::set<std::string>{"protocol_ipc_client", "monitor_ipc_client", "ipc_only"}));
    EXPECT_TRUE(ipc->RegisteredFlags());
    EXPECT_EQ(net->m_clientInfo.nClientType, 2);

    const CNetWork::TimerIds ids = net->TimerIdsForTest();
    EXPECT_EQ(time.timers().PeriodOf(ids.sendMsgStat), 60000u);
    EXPECT_EQ(time.timers().PeriodOf(ids.notifyNetwork), 60000u);
    EXPECT_EQ(time.timers().PeriodOf(ids.sendLogin), 3600000u);
    EXPECT_EQ(time.timers().PeriodOf(ids.verifyDomain), 10800000u);
    EXPECT_EQ(ids.getUuid, 0u) << "verify-uuid is off in this configuration";
    EXPECT_EQ(ids.reConnect, 0u) << "the reconnect timer belongs to Start";
    EXPECT_EQ(time.timers().ActiveCount(), 6u) << "four named timers and the two merges";
}

TEST_F(NetWorkLifecycleTest, VerifyUuidConfiguredStartsTheUuidTimer) {
    WriteConfig("verify_uuid=1\n");
    CNetWork net(false);
    EXPECT_EQ(time.timers().PeriodOf(net.TimerIdsForTest().getUuid), 600000u);
}

TEST_F(NetWorkLifecycleTest, TeardownStopsTimersAndThreadBeforeUnregistering) {
    auto net = std::make_unique<CNetWork>(true);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return net->LoopCountForTest() > 2; }));
    ASSERT_TRUE(net->Start());
    net->JoinFirstConnectForTest();
    EXPECT_EQ(time.timers().ActiveCount(), 7u) << "with the reconnect timer";

    bool checked = false;
    CNetWork* raw = net.get(); // unique_ptr::reset clears net before destroying
    log.onFirstUnregister = [&] {
        checked = true;
        EXPECT_EQ(time.timers().ActiveCount(), 0u) << "timers must die first";
        EXPECT_FALSE(raw->IsThreadRunning()) << "the network thread must stop before unregistering";
    };
    log.calls.clear();
    net.reset();

    EXPECT_TRUE(checked);
    // The session object unregisters in its destructor, the dispatch thread after it.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"UnRegMtInfoCallback", "RemoveMonitorPoint",
                                                   "UnRegVirtualClient:network_ipc_client",
                                                   "UnRegVirtualClient:protocol_ipc_client",
                                                   "RemoveMonitorPoint"}));
    // Nothing of the destroyed object can fire any more.
    time.Advance(24LL * 3600 * 1000);
    EXPECT_EQ(time.timers().ActiveCount(), 0u);
}

// A handler that checks, when called, that the cipher interface still holds the
// server key loaded before teardown began.
class CipherProbeHandler : public IProtocolHandler {
  public:
    void handler(const std::string&) override {
        olm::Bytes sealed;
        olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
        keyStillLoaded = cipher != nullptr && cipher->SealForServer(olm::Bytes(32, 7), sealed);
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> keyStillLoaded{false};
};

TEST_F(NetWorkLifecycleTest, TheDispatchThreadStopsBeforeTheCipherInterfaceIsReleased) {
    tarvo_test::TestRsaKey serverKey;
    ASSERT_TRUE(serverKey.valid());
    const std::string pem = m_appDir.file("conf/server_public.pem");
    ASSERT_TRUE(serverKey.WritePublicKeyPem(pem));
    ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(pem));

    CipherProbeHandler probe; // outlives the session object
    auto net = std::make_unique<CNetWork>(false);
    ASSERT_TRUE(net->AddProtocolHandler("T_MSG_PROBE", &probe));
    const std::string probeEnvelope = "{\"type\":\"T_MSG_PROBE\",\"safe_mode\":0,\"data\":{}}";
    net->ProtocolThreadForTest().AddProtocolPacket(probeEnvelope);
    ASSERT_TRUE(tarvo_test::WaitFor([&] { return probe.calls == 1; })) << "dispatch is running";
    CNetWork* raw = net.get();
    // Received while the session object is being torn down: the dispatch thread
    // still delivers it before it stops.
    log.onFirstUnregister = [&] { raw->ProtocolThreadForTest().AddProtocolPacket(probeEnvelope); };
    net.reset();

    ASSERT_EQ(probe.calls, 2);
    EXPECT_TRUE(probe.keyStillLoaded) << "the cipher was released under the dispatch thread";
    olm::RemoveOpensslInterface();
}

// The interface's SendIpcMessage is not carried out by the session object: it
// refuses, and neither the outgoing buffer nor the IPC service gets anything.
TEST_F(NetWorkLifecycleTest, SendIpcMessageIsRefusedAndQueuesNothing) {
    CNetWork net(false);
    ipc->TakeSent();
    EXPECT_FALSE(net.SendIpcMessage("T_MSG_TEST", "payload", "", "local_client",
                                    NET_QUEUE_PRIORITY_0, false));
    EXPECT_EQ(net.SendBufferForTest().GetBufferMsgCount(), 0u);
    EXPECT_TRUE(ipc->Sent().empty());
}

TEST_F(NetWorkLifecycleTest, IdleLoopQueuesWithoutSendingAndTrimsOldMessages) {
    CNetWork net(false);
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(net.SendNetMessage("T_MSG_TEST", "payload", "", NET_QUEUE_PRIORITY_2, false));
    }
    time.clock().Advance(1800001);
    for (int loop = 0; loop < 7; ++loop) {
        net.RunLoopOnce(10);
    }
    EXPECT_EQ(net.SendBufferForTest().GetBufferMsgCount(), 10u)
        << "every seventh idle loop trims one old message per queue";
}

// The host's way in: dlopen the module, call its entry, find the session object
// through the host's proxy singleton, let it go again.
TEST_F(NetWorkLifecycleTest, ModuleLoadedWithDlopenSharesTheHostSingletons) {
    const std::string path = std::string(TARVO_BIN_DIR) + "/libtarvoNetWork.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)()>(dlsym(module, "InitNetWorkInterface"));
    auto uninit = reinterpret_cast<void (*)()>(dlsym(module, "UninitNetWorkInterface"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(uninit, nullptr);
    EXPECT_EQ(dlsym(module, "_ZN8CNetWork5StartEv"), nullptr) << "only the entry is exported";

    ASSERT_EQ(init(), 1);
    // The module registered with the IPC service this executable installed.
    EXPECT_NE(std::find(log.calls.begin(), log.calls.end(), "RegVirtualClient:network_ipc_client"),
              log.calls.end());
    IMsgTransmitInterface* transmit = GetMsgTransmitInstance();
    ASSERT_NE(transmit, nullptr);
    EXPECT_FALSE(transmit->IsConnect());

    uninit();
    EXPECT_EQ(GetMsgTransmitInstance(), nullptr);
    EXPECT_NE(
        std::find(log.calls.begin(), log.calls.end(), "UnRegVirtualClient:network_ipc_client"),
        log.calls.end());
    uninit(); // a second call finds no instance and does nothing
    EXPECT_EQ(CSingleton<CMsgTransmitProxy>::GetInstance(), nullptr);
    dlclose(module);
}

} // namespace
