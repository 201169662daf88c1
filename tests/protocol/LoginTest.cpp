// The login payload, the OS version message and the login response handler.
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/Config.h"
#include "host/MsgTransmitProxy.h"
#include "olm/AlgorithmUtil.h"
#include "olm/FileUtil.h"
#include "protocol/CodecTestSupport.h"
#include "protocol/LoginProtocol.h"
#include "protocol/LoginResponseHandler.h"
#include "protocol/OsVersionProtocol.h"
#include "protocol/SessionKey.h"
#include "support/NullTransmit.h"
#include "support/TestRsaKey.h"
#include "support/WaitFor.h"

namespace {

using codec_test::Bytes;
using codec_test::LogCapture;
using codec_test::MembersInOrder;
using Members = std::vector<std::pair<std::string, std::string>>;
using Types = std::vector<std::string>;

// Host configuration with scripted addresses. The list starts empty, so a test that sets none gets
// the failing return value of GetLocalIpList.
class FakeHostConfig : public CConfig {
  public:
    std::vector<std::string> localIps;
    bool GetLocalIpList(std::vector<std::string>& out, int /*max*/) override {
        out = localIps;
        return !out.empty();
    }
};

// The transmit interface the handler reaches through the host proxy; records what
// it is asked to queue and refuses the types it is told to.
class RecordingTransmit : public tarvo_test::NullTransmit {
  public:
    // Holds accepted messages only, in the order they were queued; a refused one leaves no entry.
    std::vector<std::pair<std::string, std::string>> sent;
    std::set<std::string> refused;

    bool AddProtocolHandler(const std::string&, IProtocolHandler*) override { return true; }
    bool RemoveProtocolHandler(const std::string&, IProtocolHandler*) override { return true; }
    bool IsConnect() override { return true; }
    bool Connect() override { return true; }
    // The three expectations apply to each message the handler queues: no trace id, priority 0,
    // and kept when the connection drops. They come before the refusal check, so a refused message
    // is held to them as well.
    bool SendNetMessage(const std::string& type, const std::string& data,
                        const std::string& traceId, enNetQueuePriority priority,
                        bool dropOnDisconnect) override {
        EXPECT_TRUE(traceId.empty());
        EXPECT_EQ(static_cast<unsigned>(priority), 0u);
        EXPECT_FALSE(dropOnDisconnect);
        if (refused.count(type) != 0) {
            return false;
        }
        sent.emplace_back(type, data);
        return true;
    }

    Types SentTypes() const {
        Types types;
        for (const auto& message : sent) {
            types.push_back(message.first);
        }
        return types;
    }
};

class LoginTest : public codec_test::CodecTest {
  protected:
    void SetUp() override {
        CodecTest::SetUp();
        hostConfig = new FakeHostConfig;
        CSingleton<CConfig>::SetInstanceForTest(hostConfig);
    }
    // The OS version count belongs to the process, not to a handler object. Without the reset, a
    // later test would miss the T_MSG_OS_VERSION it expects from its first login response.
    void TearDown() override {
        CSingleton<CMsgTransmitProxy>::SetInstanceForTest(nullptr);
        CSingleton<CConfig>::SetInstanceForTest(nullptr);
        // Only tests that called UseNewMode created this instance, so only they remove it.
        if (m_ownsNetConfig) {
            CSingleton<CNetWorkConfig>::RemoveInstance();
        }
        CLoginResponseHandler::ResetOsVersionCountForTest();
        CodecTest::TearDown();
    }

    // Sets the mode through a real configuration file and the real parser instead of a setter.
    void UseNewMode(bool newMode) {
        CNetWorkConfig* config = CSingleton<CNetWorkConfig>::NewInstance();
        // Set before the first assertion that can leave this function, so TearDown removes the
        // instance even if writing or parsing the file fails.
        m_ownsNetConfig = true;
        const std::string path = m_dir.file("network_config");
        ASSERT_TRUE(tarvo_test::WriteFile(path, newMode ? "new_mode=1\n" : "new_mode=0\n"));
        ASSERT_TRUE(config->ParseNetWorkConfig(path));
    }

    // Puts a recording transmit behind the host proxy. It has to run before the handler does,
    // because the handler finds the proxy through the singleton. The returned reference is for use
    // within the test, as TearDown takes the proxy out again.
    RecordingTransmit& InstallTransmit() {
        auto* proxy = new CMsgTransmitProxy;
        CSingleton<CMsgTransmitProxy>::SetInstanceForTest(proxy);
        auto* transmit = new RecordingTransmit;
        EXPECT_TRUE(proxy->InitProxy(transmit));
        return *transmit;
    }

    // A login in flight: a fresh client key, the wait state set, the server's key
    // loaded so its answer can be opened.
    void StartLogin() {
        ASSERT_TRUE(m_serverKey.valid());
        const std::string pem = m_dir.file("server_public.pem");
        ASSERT_TRUE(m_serverKey.WritePublicKeyPem(pem));
        ASSERT_TRUE(olm::GetOpensslInterface()->LoadServerPublicKey(pem));
        // Every call replaces the client key, so ExpectedSessionKey has to be asked after the
        // StartLogin it belongs to.
        m_clientKey = InstallClientKey();
        CProtocolKey::GetInstance()->SetWaitForLoginKeyState(true);
    }

    // The server's answer: its key contribution sealed for the module.
    std::string ResponseWithSk(const std::string& contribution) {
        Bytes sealed;
        EXPECT_TRUE(m_serverKey.SealForModule(codec_test::ToBytes(contribution), sealed));
        return "{\"code\":0,\"sk\":\"" + olm::CAlgorithmUtil::toBase64(sealed) + "\"}";
    }

    // The session key both sides derive (its rule is tested on a fixed vector).
    std::string ExpectedSessionKey(const std::string& contribution) const {
        return CSessionKey::Derive(m_clientKey, contribution);
    }

    tarvo_test::TempDir m_dir;
    tarvo_test::TestRsaKey m_serverKey;
    FakeHostConfig* hostConfig = nullptr;
    std::string m_clientKey;
    bool m_ownsNetConfig = false;
};

// Joins system name and machine, for example Linux_x86_64. It returns a value, so it checks uname
// with EXPECT; the ASSERT macros need a void function.
std::string UnamePlatform() {
    struct utsname name {};
    EXPECT_EQ(uname(&name), 0);
    return std::string(name.sysname) + "_" + name.machine;
}

// Compares the members in order and as a whole, so a missing, extra or moved member fails. The
// updater is 5000 bytes long and its version is 4.5, hence the ending 4.5_5000 in
// update_version_detail.
TEST_F(LoginTest, TheLoginPayloadDescribesTheAgentAndTheMachine) {
    hostConfig->SetValue("client_version", "1.2.3");
    hostConfig->SetValue("update_version", "4.5");
    const std::string updater = m_dir.file("updater");
    ASSERT_TRUE(tarvo_test::WriteFile(updater, std::string(5000, 'u')));
    hostConfig->SetValue("update_file", updater);
    hostConfig->localIps = {"10.0.0.7", "192.168.1.2"};

    std::string type, data;
    ASSERT_TRUE(CLoginProtocol::Serialize(type, data));

    EXPECT_EQ(type, "T_MSG_LOGIN");
    const std::string prefix = sizeof(void*) == 8 ? "lux64_" : "lux32_";
    // The agent's own size is that of the running executable, here the test binary, so it is read
    // at run time.
    const auto exeSize = std::filesystem::file_size("/proc/self/exe");
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if
    // gethostname cuts it without a terminator.
    ASSERT_EQ(gethostname(host, 255), 0);
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_EQ(MembersInOrder(data),
              (Members{
                  {"version", "1.2.3"},
                  {"update_version", "4.5"},
                  {"version_detail", prefix + "1.2.3_" + std::to_string(exeSize)},
                  {"update_version_detail", prefix + "4.5_5000"},
                  {"machine_name", host},
                  {"sysinfo", name.release},
                  {"platform", UnamePlatform()},
                  {"ip_list", "[\"10.0.0.7\",\"192.168.1.2\"]"},
              }));
}

// The prefix follows the pointer width, not the machine name: a 64-bit host that
// is not x86_64 says "lux64_" too.
TEST(LoginVersionPrefix, FollowsThePointerWidth) {
    // 16 shows that a width other than 64 falls back to the 32-bit prefix.
    const std::pair<unsigned, const char*> cases[] = {
        {64, "lux64_"}, {32, "lux32_"}, {16, "lux32_"}};
    for (const auto& c : cases) {
        EXPECT_EQ(CLoginProtocol::VersionPrefixFor(c.first), c.second) << c.first;
    }
}

// No addresses are set, so GetLocalIpList returns false, and the updater's path does not exist.
// Login must still serialize all eight members, with an empty list and -1 in place of the file
// size.
TEST_F(LoginTest, AMachineWithoutAddressesOrUpdaterStillLogsIn) {
    hostConfig->SetValue("update_file", m_dir.file("missing"));
    std::string type, data;
    ASSERT_TRUE(CLoginProtocol::Serialize(type, data));
    const Members members = MembersInOrder(data);
    // Stops the test before members 3 and 7 are indexed in a shorter list.
    ASSERT_EQ(members.size(), 8u);
    EXPECT_EQ(members[7], (std::pair<std::string, std::string>{"ip_list", "[]"}));
    EXPECT_EQ(members[3].second.substr(members[3].second.size() - 3), "_-1");
}

TEST_F(LoginTest, TheOsVersionMessageCarriesTheHostsOsText) {
    hostConfig->SetValue("sys_info", "Debian GNU/Linux 12 \"bookworm\"");
    std::string type, data;
    ASSERT_TRUE(COsVersionProtocol::Serialize(type, data));
    EXPECT_EQ(type, "T_MSG_OS_VERSION");
    // The quotes in the host's text come out escaped, so the payload stays valid JSON.
    EXPECT_EQ(data, "{\"os_version\":\"Debian GNU/Linux 12 \\\"bookworm\\\"\"}");
}

// Follows one classic login from sealed answer to queued messages, then a second one in the same
// process. The queue order matters below, where sent[1] and sent[2] are read as the two
// configuration requests.
TEST_F(LoginTest, AClassicResponseInstallsTheSessionKeyAndAsksForTheConfiguration) {
    UseNewMode(false);
    RecordingTransmit& transmit = InstallTransmit();
    StartLogin();
    const std::string contribution(32, '\x5A');
    CLoginResponseHandler handler;

    handler.handler(ResponseWithSk(contribution));

    EXPECT_EQ(CProtocolKey::GetInstance()->GetProtocolKey(), ExpectedSessionKey(contribution));
    EXPECT_FALSE(CProtocolKey::GetInstance()->IsWaitForLoginKey());
    EXPECT_EQ(transmit.SentTypes(),
              (Types{"T_MSG_OS_VERSION", "T_MSG_PULL_CONF", "T_MSG_PULL_FILE_CONF"}));
    const Members conf = MembersInOrder(transmit.sent[1].second);
    ASSERT_EQ(conf.size(), 3u);
    EXPECT_EQ(conf[0].first, "machine_type");
    // The expected value depends on the machine that runs the test, so the same file is looked up
    // here.
    EXPECT_EQ(conf[0].second,
              olm::CFileUtil::IsFile("/etc/pcx-agent/pcx-agent.conf") ? "pcx" : "normal");
    EXPECT_EQ(conf[1].first, "cpu_count");
    EXPECT_GT(std::stoi(conf[1].second), 0);
    EXPECT_EQ(conf[2].first, "mem_total_mb");
    EXPECT_GT(std::stoull(conf[2].second), 0u);
    EXPECT_EQ(transmit.sent[2].second, "{}");

    // The next login of the process does not report the OS version again.
    transmit.sent.clear();
    // The first response replaced the client key with the session key and ended the wait, so a
    // second login needs both set up again.
    StartLogin();
    handler.handler(ResponseWithSk(contribution));
    EXPECT_EQ(transmit.SentTypes(), (Types{"T_MSG_PULL_CONF", "T_MSG_PULL_FILE_CONF"}));
}

// One login serves all rows, which works because none of them may change its state: after each,
// the client key is still installed, the wait goes on and nothing was queued. The payload "AAAA"
// is valid base64 but decodes to three bytes, so it passes decoding and fails when the key is set.
TEST_F(LoginTest, ResponsesWithoutAUsableKeyKeepOtherMessagesWaiting) {
    struct Case {
        std::string payload;
        const char* logged; // at level 2, or null for a silent drop
    };
    const Case cases[] = {
        {"", "CLoginResponseHandler Msg Empty"},
        {"not json", nullptr},
        {"{\"sk\":5}", "FindMember sk Error"},
        {"[\"sk\"]", "FindMember sk Error"},
        {"{\"sk\":\"AAAA\"}", "SetProtocolKey Fail"},
        // A server answer nested a million levels deep overflowed the parser's stack.
        {std::string(1 << 20, '['), nullptr},
    };
    UseNewMode(false);
    RecordingTransmit& transmit = InstallTransmit();
    StartLogin();
    CLoginResponseHandler handler;
    for (const Case& c : cases) {
        // A capture per row keeps the lines of earlier payloads out of the count.
        LogCapture log;
        handler.handler(c.payload);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has(2, c.logged)) << c.payload;
        } else {
            EXPECT_EQ(log.Count(), 0u) << c.payload;
        }
        EXPECT_TRUE(CProtocolKey::GetInstance()->IsWaitForLoginKey()) << c.payload;
        EXPECT_EQ(CProtocolKey::GetInstance()->GetProtocolKey(), m_clientKey) << c.payload;
        EXPECT_TRUE(transmit.sent.empty()) << c.payload;
    }
}

// The key here is no base64 and could not be opened, yet the response is accepted: the wait ends,
// the client key stays in use and the three usual messages go out.
TEST_F(LoginTest, InNewModeAnyStringKeyReleasesSendingAndKeepsTheClientKey) {
    UseNewMode(true);
    RecordingTransmit& transmit = InstallTransmit();
    StartLogin();
    CLoginResponseHandler handler;

    handler.handler("{\"sk\":\"not even base64\"}");

    EXPECT_FALSE(CProtocolKey::GetInstance()->IsWaitForLoginKey());
    EXPECT_EQ(CProtocolKey::GetInstance()->GetProtocolKey(), m_clientKey);
    EXPECT_EQ(transmit.SentTypes().size(), 3u);
}

// The two configuration requests would be accepted if asked for, so an empty list proves they were
// not tried. The count stays 0 after the refusal, which is why the next response reports the OS
// version again. No StartLogin is needed, as new mode does not open the key.
TEST_F(LoginTest, ARefusedOsVersionSuppressesTheConfigurationRequestsOfThatResponse) {
    UseNewMode(true);
    RecordingTransmit& transmit = InstallTransmit();
    transmit.refused = {"T_MSG_OS_VERSION"};
    CLoginResponseHandler handler;

    handler.handler("{\"sk\":\"x\"}");
    EXPECT_TRUE(transmit.sent.empty());
    EXPECT_EQ(CLoginResponseHandler::OsVersionCountForTest(), 0u);

    transmit.refused.clear();
    handler.handler("{\"sk\":\"x\"}");
    EXPECT_EQ(transmit.SentTypes(),
              (Types{"T_MSG_OS_VERSION", "T_MSG_PULL_CONF", "T_MSG_PULL_FILE_CONF"}));
}

} // namespace
