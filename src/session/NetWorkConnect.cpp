// Server connection, reconnect schedule, periodic login and domain verification.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "host/MtIntf.h"
#include "host/SessionStatus.h"
#include "olm/FileUtil.h"
#include "olm/HostInfoUtil.h"
#include "olm/LogMessage.h"
#include "olm/MicroVmSandboxInfo.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "olm/ThreadUtil.h"
#include "olm/TimeUtil.h"
#include "protocol/LoginProtocol.h"
#include "protocol/ProtocolKey.h"
#include "session/LocalAddress.h"
#include "session/NetWork.h"
#include "session/TickNow.h"

namespace {

// Opens and closes the session to the server and decides when to try again. ReConnectProc picks
// the moment and reaches Connect through ReconnectNow; Connect walks a candidate list in order and
// queues a login on the first one that answers. A socket error, a silent server, an unusable key
// or changed domains lead to DisConnect, which leaves behind the loss flag and the domain index
// that the next ReConnectProc and Connect read. The session lock is re-entrant, so Connect can
// call QueueLogin and DisConnect while holding it.
const char* const kLogSource = "NetWork";
constexpr int kDefaultTcpPort = 80;
constexpr int kResolveMax = 20;
constexpr int kRetransmissionTimeoutSec = 60;
// Compared with <= while the count starts at 0, so the quick rule covers counts 0 to 6: seven
// attempts, after 1, 2, 4, 8, 16, 32 and 64 ticks.
constexpr uint32_t kMaxQuickConnects = 6;
constexpr uint32_t kTickRulePeriod = 180;
constexpr uint64_t kHeartbeatTimeoutMinutes = 10;
// Five hours in milliseconds; the next constant is the same period in seconds, for the wall clock.
constexpr uint64_t kLoginPeriodMs = 18000000;
constexpr int64_t kLoginPeriodSec = 18000;

// Process-wide: the first Connect waits for the host's addresses; the wall-clock
// second of the first disconnected reconnect tick since the last attempt (0: unset).
std::atomic<bool> s_bFirstConnect{true};
std::atomic<int64_t> s_nFirstCheckTime{0};

std::string MachineUuid() {
    std::string uuid;
    if (CNetWorkConfig* config = NetConfig()) {
        config->GetMachineUuid(uuid);
    }
    return uuid;
}

void SetMachineUuid(const std::string& uuid) {
    if (CNetWorkConfig* config = NetConfig()) {
        config->SetMachineUuid(uuid);
    }
}

std::vector<std::string> ConfiguredTcpDomains() {
    std::vector<std::string> domains;
    if (CGlobalDomainConfig* global = CSingleton<CGlobalDomainConfig>::GetInstance()) {
        global->GetTcpSrvDomain(domains, true);
    }
    return domains;
}

int TcpPort() {
    int32_t port = kDefaultTcpPort;
    if (CNetWorkConfig* config = NetConfig()) {
        config->GetTcpSrvPort(port);
    }
    return port;
}

// The candidate's addresses, IPv4 and IPv6 alike, in the order to try them: from
// a random one, going round; the candidate itself when resolution fails.
std::vector<std::string> ConnectTargets(const std::string& candidate) {
    const std::vector<std::string> addresses =
        olm::CHostInfoUtil::GetIpListByDomain(candidate, kResolveMax);
    if (addresses.empty()) {
        OLM_LOG(4, kLogSource, "CHostInfoUtil::GetIpListByDomain Fail : %s",
                olm::CStringUtil::EscapeForLog(candidate).c_str());
        return {candidate};
    }
    const auto pick = static_cast<unsigned>(olm::CThreadUtil::GetRandom()) % addresses.size();
    std::vector<std::string> targets(addresses.begin() + pick, addresses.end());
    targets.insert(targets.end(), addresses.begin(), addresses.begin() + pick);
    return targets;
}

// The TLS of the next connect. The name verified is the configured one, else the
// domain the candidate stands for: the cached domain for the cached address.
olm::TlsClientConfig ServerTls(const std::string& candidate, const std::string& cachedDomain,
                               const std::string& cachedAddress) {
    olm::TlsClientConfig tls;
    CNetWorkConfig* config = NetConfig();
    if (config == nullptr || !config->IsServerTls()) {
        return tls;
    }
    tls.enabled = true;
    tls.caFile = config->GetServerTlsCaPath();
    tls.verifyName = config->GetServerTlsName();
    if (tls.verifyName.empty()) {
        tls.verifyName =
            candidate == cachedAddress && !cachedDomain.empty() ? cachedDomain : candidate;
    }
    return tls;
}

// Whether the cached domain goes first (the identity object's rule, no zvm check).
bool IsRequestWithCache(const std::string& uuid, const std::string& cachedDomain,
                        const std::vector<std::string>& candidates, bool zvmCheck) {
    return CVerifyUuid::IsRequestWithCache(uuid, cachedDomain, candidates, zvmCheck);
}

// Runs the identity request. `reconnect` tells whether the server domains changed
// so that the session must be re-established.
bool RequestUuid(CVerifyUuid& /*verifyUuid*/, bool& reconnect) {
    return CVerifyUuid::DoRequestUuid(reconnect);
}

int64_t WallSeconds() {
    return olm::CTimeUtil::GetCurrentDataTime();
}

// Loads the server public key; false with the reason when it cannot be used.
bool LoadServerKey(const std::string& path, std::string& reason) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    if (path.empty() || cipher == nullptr) {
        reason = path.empty() ? "is not configured" : "cannot be used: no cipher";
        return false;
    }
    const std::string why = olm::CFileUtil::WhyUnreadable(path);
    if (!why.empty()) {
        reason = "cannot be read: " + why;
        return false;
    }
    if (cipher->LoadServerPublicKey(path)) {
        return true;
    }
    // Only the head of the file is looked at: a PEM public key names itself there.
    long length = 4096;
    std::string head;
    olm::CFileUtil::ReadOffsetFile(path, 0, length, head, false);
    reason = head.find("-----BEGIN PUBLIC KEY-----") == std::string::npos
                 ? "is not a PEM public key"
                 : "is refused: not an RSA public key of at least 2048 bits";
    return false;
}

// Why an error event ended the session, for the log and the status record.
std::string LostReason(olm::CTcpClientSession::_enErrorEvent event, const std::string& text) {
    switch (event) {
    case olm::CTcpClientSession::EVENT_PEER_CLOSED:
        return "closed by the server";
    case olm::CTcpClientSession::EVENT_WRITE_FAIL:
        return "write failed (" + text + ")";
    case olm::CTcpClientSession::EVENT_READ_FAIL:
        return "read failed (" + text + ")";
    default:
        return "error " + text;
    }
}

} // namespace

void CNetWork::ResetProcessStateForTest(bool firstConnectWaits) {
    s_bFirstConnect.store(firstConnectWaits);
    s_nFirstCheckTime.store(0);
}

uint64_t CNetWork::RecvMsgCountForTest() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_nRecvMsgCount;
}

uint32_t CNetWork::ConnectIndexForTest() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_nConnectIndex;
}

bool CNetWork::Connect() {
    ++m_nConnectsRunning;
    return ClaimedConnect();
}

bool CNetWork::ClaimedConnect() {
    struct Release {
        std::atomic<int>& running;
        ~Release() { --running; }
    } release{m_nConnectsRunning};
    olm::CMutexLockUtil lock(&m_mutex);
    if (m_bTearingDown) {
        return false;
    }
    // A loss no reconnect tick has told yet (this Connect came from elsewhere):
    // told now, so that a connected session has none left for the tick.
    AnnounceLossLocked();
    if (s_bFirstConnect.exchange(false)) {
        WaitDnsWork([this] { return PauseUnlessTearingDown(std::chrono::seconds(1)); });
    }
    ClearPendingFrame();
    m_bLostConnection = false;
    m_nRecvMsgCount = 0;
    if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
        status->SetConnecting(WallSeconds());
    }
    RequestUuidIfNeeded();

    std::string cachedDomain, cachedAddress;
    const std::vector<std::string> candidates = ConnectCandidates(cachedDomain, cachedAddress);
    const std::string uuid = MachineUuid();
    bool connected = false;
    for (const std::string& candidate : candidates) {
        if (m_bTearingDown) {
            break;
        }
        if (ConnectCandidate(candidate, cachedDomain, cachedAddress, uuid)) {
            connected = true;
            break;
        }
    }
    if (CHistoryInfoCache* history = CSingleton<CHistoryInfoCache>::GetInstance()) {
        history->SetFirstLoginFlag();
    }
    if (!connected) {
        OLM_LOG(3, kLogSource, "connect tarvo server fail");
        SetMachineUuid(std::string()); // the next Connect asks for it again
        return false;
    }
    UpdateIdentityIp();
    if (!QueueLoginLocked(true)) {
        OLM_LOG(2, kLogSource, "SendLogineMessage Fail");
        DisConnectLocked(false);
        return false;
    }
    return true;
}

void CNetWork::RequestUuidIfNeeded() {
    CNetWorkConfig* config = NetConfig();
    if (config == nullptr || !config->IsVerifyUuid()) {
        return;
    }
    // With a sandbox id the request is made on every Connect. Otherwise it is made when no uuid is
    // stored, as after a Connect that failed on all its candidates. A failed request does not stop
    // the connection attempt.
    const bool needed = !olm::CMicroVmSandboxInfo::GetSandboxId().empty() || MachineUuid().empty();
    bool reconnect = false; // only the domain verification acts on it
    if (needed && !RequestUuid(m_verifyUuid, reconnect)) {
        OLM_LOG(2, kLogSource, "timeEvent_GetMachineUuid Fail");
    }
}

// The configured domains rotated to begin at m_nConnectIndex, then the cached
// address (and, when the identity object agrees, the cached domain in front).
std::vector<std::string> CNetWork::ConnectCandidates(std::string& cachedDomain,
                                                     std::string& cachedAddress) {
    const std::vector<std::string> domains = ConfiguredTcpDomains();
    if (m_nConnectIndex >= domains.size()) {
        m_nConnectIndex = 0;
    }
    OLM_LOG(4, kLogSource, "connect domain index is %d", static_cast<int>(m_nConnectIndex));
    std::vector<std::string> candidates(domains.begin() + m_nConnectIndex, domains.end());
    candidates.insert(candidates.end(), domains.begin(), domains.begin() + m_nConnectIndex);

    const std::string uuid = MachineUuid();
    CHistoryInfoCache* history = CSingleton<CHistoryInfoCache>::GetInstance();
    if (history != nullptr && history->GetTcpDomain(cachedDomain, cachedAddress)) {
        candidates.push_back(cachedAddress);
        if (IsRequestWithCache(uuid, cachedDomain, candidates, false)) {
            if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
                mt->AddExceptonInfo("connect_with_cache", 1, false, true);
            }
            candidates.insert(candidates.begin(), cachedDomain);
        }
        OLM_LOG(4, kLogSource, "cache domain is %s, cache ip is %s",
                olm::CStringUtil::EscapeForLog(cachedDomain).c_str(),
                olm::CStringUtil::EscapeForLog(cachedAddress).c_str());
    }
    return candidates;
}

bool CNetWork::ConnectCandidate(const std::string& candidate, const std::string& cachedDomain,
                                const std::string& cachedAddress, const std::string& uuid) {
    const int port = TcpPort();
    m_tcpsocket.SetTls(ServerTls(candidate, cachedDomain, cachedAddress));
    std::string target;
    for (const std::string& address : ConnectTargets(candidate)) {
        if (m_bTearingDown) {
            return false;
        }
        target = address;
        OLM_LOG(4, kLogSource, "try connect url %s, ip : %s, port : %d",
                olm::CStringUtil::EscapeForLog(candidate).c_str(),
                olm::CStringUtil::EscapeForLog(target).c_str(), port);
        m_bConnected.Set(m_tcpsocket.Connect(target, port));
        if (m_bConnected.Get()) {
            break;
        }
        OLM_LOG(4, kLogSource, "Connect Fail : %s",
                olm::CStringUtil::EscapeForLog(candidate).c_str());
        NoteConnectFailed(candidate, target, port);
    }
    if (!m_bConnected.Get()) {
        return false;
    }
    OLM_LOG(4, kLogSource, "Connect Success : %s",
            olm::CStringUtil::EscapeForLog(candidate).c_str());
    m_strCurTcpDomain = candidate;
    m_strCurTcpAddress = target;
    m_nLastRecvLoop.Set(LoopCountNow());
    if (candidate == cachedAddress && !cachedDomain.empty()) {
        // Reached through the cached address: the connection belongs to the cached domain.
        m_strCurTcpDomain = cachedDomain;
        if (uuid.empty()) {
            SetMachineUuid(m_verifyUuid.ReadUuidFile());
            if (CMtIntf* mt = CSingleton<CMtIntf>::GetInstance()) {
                mt->AddCommonError(TARVO_COMMON_ERROR_UUID_AFTER_CACHED_CONNECT);
            }
        }
    }
    if (CNetWorkConfig* config = NetConfig()) {
        config->SetCurrentConnectedTcpDomain(m_strCurTcpDomain);
    }
    if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
        status->SetConnected(m_strCurTcpDomain, port, target);
    }
    if (CHistoryInfoCache* history = CSingleton<CHistoryInfoCache>::GetInstance()) {
        history->CacheTcpDomain(m_strCurTcpDomain, target);
    }
    if (!m_tcpsocket.SetRetransmissionTimeout(kRetransmissionTimeoutSec)) {
        OLM_LOG(3, kLogSource, "set retransmission timeout fail");
    }
    return true;
}

// The address the envelopes carry: the socket's own unless it is loopback or
// unusable, then a private local address, then any local address.
void CNetWork::UpdateIdentityIp() {
    int localPort = 0;
    std::string ip = m_tcpsocket.GetLocalSockIp(localPort);
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->SetCurrentTcpSessionPort(localPort);
    }
    OLM_LOG(4, kLogSource, "GetLocalSockIp :%s", ip.c_str());
    const std::string socketIp = ip;
    // Servers read an IPv4 identity: a session over IPv6 keeps the host's IPv4
    // address, and only a host without one (loopback aside) is told by its IPv6 one.
    const bool ipv6 = ip.find(':') != std::string::npos;
    if (ip == "127.0.0.1" || ip == "1.1.1.1" || ip.empty() || ipv6) {
        ip = GetIdentityIpByHost();
    }
    if (ip.empty()) {
        OLM_LOG(4, kLogSource, "ip null,use default.");
        ip = GetIndentityIpByDefault();
    }
    if (ip == "127.0.0.1" && socketIp != ip) {
        OLM_LOG(4, kLogSource, "use sock ip.");
        ip = socketIp;
    }
    OLM_LOG(4, kLogSource, "GetLocalSockIp : %s", ip.c_str());
    if (CNetWorkConfig* config = NetConfig()) {
        config->SetIdentityIp(ip);
    }
}

std::string CNetWork::GetIdentityIpByHost() {
    return SelectIdentityIpByHost(HostLocalIpList());
}

std::string CNetWork::GetIndentityIpByDefault() {
    return SelectIpByDefault(HostLocalIpList());
}

void CNetWork::DisConnect(bool advanceDomain) {
    olm::CMutexLockUtil lock(&m_mutex);
    DisConnectLocked(advanceDomain);
}

void CNetWork::DisConnectLocked(bool advanceDomain) {
    OLM_LOG(4, kLogSource, "CNetWork::DisConnect");
    m_tcpsocket.Disconnect();
    if (m_bConnected.CompareAndSwap(true, false)) {
        m_bLostConnection = true;
        NoteLost(m_strLostReason.empty() ? "disconnected" : m_strLostReason.c_str());
        if (advanceDomain) {
            ++m_nConnectIndex;
        }
    }
    m_strLostReason.clear();
    m_sendBuffer.ClearQueueInDisConnect();
    ClearPendingFrame();
    m_loopWaker.Wake(); // a disconnected loop's passes have work again
}

void CNetWork::errorEvent(olm::CTcpClientSession::_enErrorEvent event, int code, std::string text) {
    olm::CMutexLockUtil lock(&m_mutex);
    ErrorEventLocked(event, code, text);
}

void CNetWork::SocketErrors::errorEvent(olm::CTcpClientSession::_enErrorEvent event, int code,
                                        std::string text) {
    session.m_mutex.AssertHeld();
    session.ErrorEventLocked(event, code, text);
}

void CNetWork::ErrorEventLocked(olm::CTcpClientSession::_enErrorEvent event, int code,
                                const std::string& text) {
    OLM_LOG(2, kLogSource, "GetErrorEvent : %s,code:%s, err:%s",
            std::to_string(static_cast<int>(event)).c_str(), std::to_string(code).c_str(),
            olm::CStringUtil::EscapeForLog(text).c_str());
    m_strLostReason = LostReason(event, text);
    const bool closed = event == olm::CTcpClientSession::EVENT_PEER_CLOSED ||
                        (event == olm::CTcpClientSession::EVENT_READ_FAIL && code == ECONNRESET);
    if (closed && !m_bLoginAnswered && CProtocolKey::GetInstance()->IsWaitForLoginKey()) {
        // The usual answer of a server to a login it cannot open; a TLS server
        // given plain bytes closes the same way.
        m_strLostReason = "login refused: closed by the server after the login";
        if (NetConfig() != nullptr && !NetConfig()->IsServerTls()) {
            m_strLostReason += " (or the server expects TLS: t_srv_tls)";
        }
    }
    // A server that closes before saying anything: try the next domain.
    const bool advanceDomain = event == olm::CTcpClientSession::EVENT_PEER_CLOSED &&
                               m_bConnected.Get() && m_nRecvMsgCount == 0;
    DisConnectLocked(advanceDomain);
}

void CNetWork::ReConnectProc() {
    // A Connect in progress holds the session lock for its whole walk: this pass
    // is skipped, as the timer skips the passes a timer-driven Connect outlasts.
    if (m_nConnectsRunning.load() != 0) {
        return;
    }
    AnnounceLoss();
    ++m_nTimeTick;
    if (m_bConnected.Get() || m_bTearingDown) {
        return;
    }
    int64_t unset = 0;
    s_nFirstCheckTime.compare_exchange_strong(unset, WallSeconds());
    const int64_t elapsed = WallSeconds() - s_nFirstCheckTime.load();

    if (elapsed > static_cast<int64_t>(m_nRandReConnectSec.load())) {
        m_nQuickConnectCount = 0;
        OLM_LOG(4, kLogSource, "pass %llds after first reconnect, connect it, m_nTimeTick is %u",
                static_cast<long long>(elapsed), m_nTimeTick.load());
        ReconnectNow();
        return;
    }
    if (IsPassiveDisConnect() && m_nQuickConnectCount <= kMaxQuickConnects) {
        if ((m_nTimeTick.load() >> m_nQuickConnectCount.load()) == 0) {
            return;
        }
        OLM_LOG(4, kLogSource, "will start quick connect");
        ++m_nQuickConnectCount;
        ReconnectNow();
        return;
    }
    if (m_nTimeTick % kTickRulePeriod == kTickRulePeriod - 1) {
        OLM_LOG(4, kLogSource, "reconnect time tick is %u, reconnect it", m_nTimeTick.load());
        ReconnectNow();
    }
}

// How many of ReConnectProc's once-a-second passes, counting the next as 1,
// until it makes its next attempt: the first of the random delay, the quick
// rule (after a passive loss) and the tick rule. Timer context, session lock held.
uint32_t CNetWork::NextAttemptDueSec() {
    const int64_t first = s_nFirstCheckTime.load();
    // The next pass sees 0 seconds elapsed if no first check is set, and the delay must be
    // exceeded, hence the 2. A delay of 5 gives 7 passes, or 4 when the first check was 3 seconds
    // ago.
    int64_t due = static_cast<int64_t>(m_nRandReConnectSec.load()) + 2 -
                  (first == 0 ? 0 : WallSeconds() - first);
    if (m_bLostConnection && m_nRecvMsgCount == 0 && m_nQuickConnectCount <= kMaxQuickConnects) {
        // With count 3 and tick 2 this is 8 - 2 = 6 passes. The result can fall to zero or below
        // once the tick has passed the threshold, so it is raised to 1.
        const int64_t quick = (int64_t{1} << m_nQuickConnectCount.load()) - m_nTimeTick.load();
        due = std::min<int64_t>(due, std::max<int64_t>(1, quick));
    }
    const int64_t tickRule =
        (kTickRulePeriod - 1 - m_nTimeTick % kTickRulePeriod) % kTickRulePeriod;
    // Tick 100 gives 79 passes, since the rule fires at tick 179. At tick 179 the remainder is 0,
    // meaning a full period of 180.
    due = std::min<int64_t>(due, tickRule == 0 ? kTickRulePeriod : tickRule);
    return static_cast<uint32_t>(std::max<int64_t>(1, due));
}

void CNetWork::ReconnectNow() {
    int idle = 0;
    if (!m_nConnectsRunning.compare_exchange_strong(idle, 1)) {
        return; // another Connect began since the pass looked
    }
    m_nTimeTick = 0;
    s_nFirstCheckTime.store(0);
    ClaimedConnect();
}

bool CNetWork::IsPassiveDisConnect() {
    olm::CMutexLockUtil lock(&m_mutex);
    return m_bLostConnection && m_nRecvMsgCount == 0;
}

void CNetWork::CheckTcpHeartBeat(int loopTimeMs) {
    if (!m_bConnected.Get()) {
        return;
    }
    const uint64_t silentLoops =
        static_cast<uint64_t>(m_nLoopCount.Get()) - static_cast<uint64_t>(m_nLastRecvLoop.Get());
    const uint64_t silentMinutes = silentLoops * static_cast<uint64_t>(loopTimeMs) / 60000;
    if (silentMinutes >= kHeartbeatTimeoutMinutes) {
        OLM_LOG(3, kLogSource, "there is no tcp heartbeat after %smin, disconnect",
                std::to_string(silentMinutes).c_str());
        olm::CMutexLockUtil lock(&m_mutex);
        m_strLostReason = "silent for ten minutes";
        DisConnectLocked(false);
        ++m_nHeartbeatTimeoutCount;
    }
}

bool CNetWork::IsTimeToSendLoginMsg() {
    const auto nCurrentClock = static_cast<unsigned long>(TickNow());
    const int64_t nCurrentTime = WallSeconds();
    // Either clock reaching five hours is enough, so a wall clock set back does not postpone the
    // login while the tick runs on. A true answer uses up the turn, as the stamps are renewed
    // here; the caller must then send the login.
    if (m_nLastLoginClock.Get() + kLoginPeriodMs > nCurrentClock &&
        m_nLastLoginTime.Get() + kLoginPeriodSec > nCurrentTime) {
        return false;
    }
    OLM_LOG(4, kLogSource, "nCurrentClock is %s, nCurrentTime is %s",
            std::to_string(nCurrentClock).c_str(), std::to_string(nCurrentTime).c_str());
    m_nLastLoginClock.Set(nCurrentClock);
    m_nLastLoginTime.Set(nCurrentTime);
    return true;
}

bool CNetWork::SendLoginMsg() {
    olm::CMutexLockUtil lock(&m_mutex);
    return QueueLoginLocked(false);
}

bool CNetWork::QueueLoginLocked(bool replaceQueued) {
    // The login seals its client key for the server: (re)load the configured public
    // key, so a key file replaced on disk is used from the next login on. A login
    // whose key the server cannot open would hold every other message back.
    const std::string keyPath = NetConfig() != nullptr ? NetConfig()->GetServerPublicKeyPath() : "";
    std::string reason;
    if (!LoadServerKey(keyPath, reason)) {
        OLM_LOG(2, kLogSource, "no login: server public key %s %s, disconnect",
                olm::CStringUtil::EscapeForLog(keyPath).c_str(), reason.c_str());
        m_strLostReason = "server public key " + keyPath + " " + reason;
        DisConnectLocked(false);
        return false;
    }
    std::string type, data;
    if (!CLoginProtocol::Serialize(type, data)) {
        return false;
    }
    if (replaceQueued) {
        // A login still queued from an earlier connection describes that one.
        m_sendBuffer.RemoveUnsentOfType(0, type);
    }
    return SendNetMessage(type, data, std::string(), static_cast<enNetQueuePriority>(0), false);
}

void CNetWork::VerifyDomain() {
    bool reconnect = false;
    if (RequestUuid(m_verifyUuid, reconnect) && reconnect) {
        olm::CMutexLockUtil lock(&m_mutex);
        m_nConnectIndex = 0;
        DisConnectLocked(false);
    }
}
