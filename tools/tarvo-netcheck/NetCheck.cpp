/*
 * Checks an installation step by step and prints one result line for each finding. Run copies the
 * configuration into a temporary directory, points the host services at that copy, and then tries
 * the configuration, the server key, TCP and TLS, a real login through the module, and last the
 * HTTP, certificate and metadata services. CheckConfiguration has to come first, because it fills
 * in the port, the TCP domains and the uuid setting that later steps read. CheckTls leaves a note
 * on whether the server expects TLS, which CheckLogin uses to explain a failure. The temporary
 * directory is removed at the end, whatever the result.
 */
#include "NetCheck.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "HostServices.h"
#include "cloudmeta/CloudMetaServer.h"
#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "config/NetWorkConfigParser.h"
#include "host/AgentConfig.h"
#include "host/GlobalDomainConfig.h"
#include "host/MsgTransmitProxy.h"
#include "host/SessionStatus.h"
#include "host/Uuid.h"
#include "identity/VerifyUuid.h"
#include "interface/MsgTransmitInterface.h"
#include "olm/FileUtil.h"
#include "olm/HostInfoUtil.h"
#include "olm/HttpInstance.h"
#include "olm/HttpUtil.h"
#include "olm/LogMessage.h"
#include "olm/OpensslHandles.h"
#include "olm/OpensslInterface.h"
#include "olm/Resolver.h"
#include "olm/TcpClientSession.h"
#include "olm/ToolUtil.h"

// The module's entry functions are called here by name as linked symbols, not looked up with
// dlopen as the host does.
extern "C" int InitNetWorkInterface();
extern "C" void UninitNetWorkInterface();

namespace {

// The messages that say "larger than 1 MiB" rely on this value and on kMaxCertificateBytes; change
// them together.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
constexpr int kMaxAddresses = 16;
constexpr std::size_t kMaxCertificateBytes = 1024 * 1024;
const char* const kUuidRequestPath = "/uuidRequest";
const char* const kMakerSerialPath = "/latest/meta-data/serial-number";

// Why a transfer got no HTTP answer, from the runtime client's result code.
std::string TransferError(const olm::HttpUtilInfo& info) {
    // A code that is not in the table is still shown by its number: 5 gives "no HTTP answer (curl
    // error 5)".
    static const std::pair<int, const char*> kReasons[] = {
        {6, "the name does not resolve"},
        {7, "the connection was refused"},
        {28, "no answer within the time limit"},
        {35, "the TLS handshake failed"},
        {52, "the server closed the connection without answering"},
        {56, "the connection broke while receiving"},
        {60, "the server's certificate is not trusted (checked against conf/root.crt)"},
        {77, "the certificate file cannot be used"},
    };
    for (const auto& reason : kReasons) {
        if (reason.first == info.nCurlCode) {
            return std::string(reason.second) + " (curl error " + std::to_string(info.nCurlCode) +
                   ")";
        }
    }
    return "no HTTP answer (curl error " + std::to_string(info.nCurlCode) + ")";
}

// An ASN.1 time as UTC text, e.g. "2027-12-24 06:00:00 UTC".
std::string TimeText(const ASN1_TIME* time) {
    // The null test is needed because ASN1_TIME_to_tm takes a null time as the current time, which
    // would print a believable but false date.
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return "an unreadable time";
    }
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// The separator goes in front of each part after the first: "a" and "b" with "|" give "a|b", and
// an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts) {
        out += (out.empty() ? "" : separator) + part;
    }
    return out;
}

// Creates each level in turn, starting from the root: /a//b makes /a and then /a/b, since empty
// parts are skipped. A level that exists already is accepted, so calls for paths with a common
// parent can follow each other.
bool MakeDirs(const std::string& path) {
    std::string done;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        done += "/" + part;
        if (::mkdir(done.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Copies the regular files of `from` (not below) into `to`.
void CopyFiles(const std::string& from, const std::string& to) {
    // A directory that cannot be opened copies nothing and is not reported here, so an
    // installation without globalcfg can still be checked.
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // readdir also returns "." and ".."; the IsFile test drops them along with the
        // subdirectories.
        const std::string source = from + "/" + entry->d_name;
        if (olm::CFileUtil::IsFile(source)) {
            olm::CFileUtil::CopyFile(source, to + "/" + entry->d_name);
        }
    }
    ::closedir(dir);
}

// Callback of the nftw walk that ends Run. The walk is depth first, so a directory has been
// emptied by the time remove reaches it, and symbolic links are removed rather than followed. A
// non-zero result stops the walk and leaves the rest in place.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// The text of a log line after its time, level and source.
std::string LogText(const std::string& line) {
    // Looks for the fourth space: each search after the first starts one past the last hit, so "a
    // b c d some text" gives "some text". A line with fewer than four spaces is returned whole.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find(' ', at + (field ? 1 : 0));
    }
    return at == std::string::npos ? line : line.substr(at + 1);
}

// Whether `address`:`port` answers an HTTP request within `timeoutMs`: a TCP
// port that does is an HTTP service, not the protocol's.
bool AnswersHttp(const std::string& address, int port, int timeoutMs) {
    olm::CTcpClientSession session;
    if (!session.Connect(address, port) ||
        !session.SendNetMessage("HEAD / HTTP/1.0\r\nConnection: close\r\n\r\n")) {
        return false;
    }
    // The limit covers the wait for the answer only; connecting and sending come before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string answer;
    char buffer[64];
    // Five bytes are enough to recognise "HTTP/", so the rest of the answer is not waited for.
    while (answer.size() < 5 && session.IsConnected() &&
           std::chrono::steady_clock::now() < deadline) {
        const int got = session.BytesAvailable() > 0
                            ? session.ReadNetMessage(buffer, static_cast<int>(sizeof(buffer)))
                            : 0;
        if (got < 0) {
            break;
        }
        // Nothing has arrived yet: pause for 20 ms instead of spinning. The append below then adds
        // zero bytes.
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        answer.append(buffer, static_cast<std::size_t>(std::max(got, 0)));
    }
    session.Disconnect();
    // A shorter answer such as "HTT", or none at all, compares unequal and counts as not HTTP.
    return answer.compare(0, 5, "HTTP/") == 0;
}

const char* const kCheckKeyAndMode =
    "check conf/server_public.pem (it must be this server's public key) and new_mode (it "
    "must match the server's)";
const char* const kCheckPort = "check the port (t_srv_port: the server's TCP port, not its HTTP "
                               "port)";

// What a login that got no answer met, and what to check, from the session's
// last errors while it waited and whether its port answers HTTP.
std::string LoginFailure(const std::vector<std::string>& errorsSeen, bool answersHttp, int port,
                         bool expectsTls) {
    // Searches all the errors collected during the wait, not just the last. The texts looked for
    // have to match the wording the session records, or the failure falls through to the general
    // message at the end.
    auto seen = [&errorsSeen](const char* text) {
        return std::any_of(errorsSeen.begin(), errorsSeen.end(), [text](const std::string& e) {
            return e.find(text) != std::string::npos;
        });
    };
    // The tests run from the most specific cause to the least. A port that answers HTTP settles
    // the matter whatever the session reported, and the TLS hint has to precede the plain "login
    // refused" case, which would otherwise hide it.
    if (answersHttp) {
        return "not the protocol: port " + std::to_string(port) + " answers HTTP; " + kCheckPort;
    }
    if (seen("unreadable frame")) {
        return std::string("not the protocol: the server's answer is not a frame; ") + kCheckPort;
    }
    if (seen("login refused") && expectsTls) {
        return "closed after the login: the server expects TLS; set t_srv_tls=1 (see the tls "
               "step)";
    }
    if (seen("login refused")) {
        return std::string("closed after the login: the server does not accept it; ") +
               kCheckKeyAndMode;
    }
    if (seen("closed by the server")) {
        return std::string("closed by the server before any answer; ") + kCheckKeyAndMode +
               ", and " + kCheckPort;
    }
    return std::string("nothing at all came back after the login (a server may stay silent on "
                       "a login it cannot open); ") +
           kCheckKeyAndMode + ", and " + kCheckPort;
}

} // namespace

// The result is padded to four characters so that OK lines up with FAIL and INFO. Each line is
// flushed at once, so it is visible while a slow step such as the login is still waiting.
void CNetCheck::Say(const char* result, const std::string& step, const std::string& text) {
    std::printf("%-4s %s: %s\n", result, step.c_str(), text.c_str());
    std::fflush(stdout);
}

// True only when the configuration, key, TCP, login and identity steps all pass. INFO lines do not
// affect the result.
bool CNetCheck::Run() {
    // secure_getenv ignores TMPDIR when the program runs with raised privileges; an unset or empty
    // value falls back to /tmp.
    const char* tmp = ::secure_getenv("TMPDIR");
    std::string work =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-netcheck-XXXXXX";
    // mkdtemp replaces the six X in the string itself, so `work` holds the real name only after
    // this call.
    if (::mkdtemp(&work[0]) == nullptr) {
        Say("FAIL", "set-up", std::string("cannot make a work directory: ") + std::strerror(errno));
        return false;
    }
    m_workDir = work;
    // The two levels below the work directory matter: globalcfg is looked for at ../../globalcfg
    // from the application directory, which from client/app leads back to the work directory,
    // where the copy is placed.
    m_workApp = m_workDir + "/client/app";
    bool ok = MakeDirs(m_workApp + "/conf") && MakeDirs(m_workApp + "/log") &&
              MakeDirs(m_workDir + "/globalcfg") && MakeDirs(m_workDir + "/tarvo_update");
    if (!ok) {
        Say("FAIL", "set-up", "cannot lay out " + m_workDir);
    } else {
        CopyFiles(m_options.appDir + "/conf", m_workApp + "/conf");
        CopyFiles(olm::CToolUtil::GetAbsolutePath(m_options.appDir + "/../../globalcfg"),
                  m_workDir + "/globalcfg");
        // Set before the services start, so that code asking for the application directory gets
        // the copy and the log is written there.
        olm::CToolUtil::SetApplicationDirPath(m_workApp);
        olm::SetHttpCertFilePath(m_workApp + "/conf/root.crt");
        olm::CLogMessage& log = olm::CLogMessage::GetInstance();
        log.SetStderr(false);
        // ReportLogProblems later searches this log for entries of levels 2 and 3, so the level
        // must let both through.
        log.SetLevel(4);
        log.SetLogFile(m_workApp + "/log/network.log");

        CHostServices services;
        services.Start(m_workApp);
        // Must exist before the first check and outlive the last: CheckConfiguration,
        // CheckServerKey and CheckTls use the instance without a null test.
        CSingleton<CNetWorkConfig>::NewInstance();
        // Each result goes into its own variable, so a failed step does not keep the next from
        // running and one run shows all the problems. After a configuration failure no domains
        // have been filled in, so the TCP step fails as well.
        const bool config = CheckConfiguration();
        const bool key = CheckServerKey();
        const bool tcp = CheckTcpDomains();
        ok = config && key && tcp;
        if (!tcp) {
            Say("FAIL", "login", "not tried: no TCP domain accepts a connection");
        } else if (!key) {
            Say("FAIL", "login", "not tried: without the server key no login can be sealed");
        } else {
            ok = CheckLogin() && ok;
        }
        // The call stands left of && so that it runs even when `ok` is already false; the other
        // way round it would be skipped after a failed login.
        ok = CheckIdentity() && ok;
        CSingleton<CNetWorkConfig>::RemoveInstance();
        services.Release();
        olm::RemoveOpensslInterface();
    }
    ::nftw(m_workDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return ok;
}

bool CNetCheck::CheckConfiguration() {
    const std::string path = m_options.appDir + "/conf/network_config";
    std::string text;
    // The read fails for an unreadable file and for one over the limit. When WhyUnreadable finds
    // no reason, size is the cause left to report.
    if (!olm::CFileUtil::ReadFullFile(path, text, kMaxConfigBytes)) {
        const std::string why = CNetWorkConfig::WhyUnreadable(path);
        Say("FAIL", "configuration", path + ": " + (why.empty() ? "larger than 1 MiB" : why));
        return false;
    }
    stNetWorkConfigValues values;
    // The file is parsed twice: the installation's text into `values`, for the line printed here,
    // and the private copy into the shared configuration object, which the later checks and the
    // port come from.
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    if (!CNetWorkConfigParser::Parse(text, values) ||
        !config->ParseNetWorkConfig(m_workApp + "/conf/network_config")) {
        Say("FAIL", "configuration", path + ": not INI text");
        return false;
    }
    config->GetTcpSrvPort(m_port);
    CGlobalDomainConfig* domains = CSingleton<CGlobalDomainConfig>::GetInstance();
    if (domains != nullptr) {
        domains->GetTcpSrvDomain(m_tcpDomains, true);
    }
    Say("OK", "configuration",
        path + " parsed: TCP " + (m_tcpDomains.empty() ? "none" : Join(m_tcpDomains, "|")) +
            " port " + std::to_string(m_port) + ", new mode " + (values.new_mode ? "on" : "off") +
            ", verify uuid " + (values.verify_uuid ? "on" : "off"));
    // Decides in CheckIdentity whether a failed HTTP or certificate step counts as a failure or
    // only informs.
    m_verifyUuid = values.verify_uuid;
    for (const std::string& mistake : values.mistakes) {
        Say("INFO", "configuration", mistake);
    }
    std::string agentText;
    // An agent_config that cannot be read is passed over in silence, and mistakes in it are only
    // INFO, so it cannot fail this step.
    if (olm::CFileUtil::ReadFullFile(m_options.appDir + "/conf/agent_config", agentText,
                                     kMaxConfigBytes)) {
        AgentConfig agent;
        std::vector<std::string> bad, mistakes;
        if (!ParseAgentConfig(agentText, agent, bad, &mistakes)) {
            Say("INFO", "configuration", "agent_config is not INI text; the host uses defaults");
        }
        for (const std::string& mistake : mistakes) {
            Say("INFO", "configuration", mistake);
        }
    }
    return true;
}

// Say the installation's path, not the private copy's.
std::string CNetCheck::InstallationPath(const std::string& path) const {
    // The slash is part of the comparison so that only paths inside the copy match: with a copy at
    // /tmp/w/client/app, /tmp/w/client/app/conf/x becomes conf/x under the installation, while
    // /tmp/w/client/app2/x stays as it is.
    if (path.compare(0, m_workApp.size() + 1, m_workApp + "/") == 0) {
        return m_options.appDir + path.substr(m_workApp.size());
    }
    return path;
}

bool CNetCheck::CheckServerKey() {
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    const std::string path = InstallationPath(config->GetServerPublicKeyPath());
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    // The key is loaded from the private copy, but the messages name the installation's file,
    // which is the one a user can correct.
    if (cipher != nullptr && cipher->LoadServerPublicKey(config->GetServerPublicKeyPath())) {
        Say("OK", "server key", path + " loads");
        return true;
    }
    // An empty reason means the file can be read, so its content is to blame.
    const std::string why = CNetWorkConfig::WhyUnreadable(path);
    Say("FAIL", "server key",
        path + ": " + (why.empty() ? "not an RSA public key (PEM, 2048 bits or more)" : why));
    return false;
}

// Tries every domain, even after one has succeeded, so that each gets its own line. One usable
// domain is enough for the step to pass, although the others may have printed FAIL.
bool CNetCheck::CheckTcpDomains() {
    if (m_tcpDomains.empty()) {
        Say("FAIL", "tcp", "no TCP server domain configured (t_srv_domain)");
        return false;
    }
    bool any = false;
    for (const std::string& domain : m_tcpDomains) {
        const std::vector<std::string> addresses =
            olm::CHostInfoUtil::GetIpListByDomain(domain, kMaxAddresses);
        if (addresses.empty()) {
            Say("FAIL", "tcp " + domain, "does not resolve");
            continue;
        }
        std::string errors;
        bool accepted = false;
        for (const std::string& address : addresses) {
            olm::CTcpClientSession session;
            if (session.Connect(address, m_port)) {
                Say("OK", "tcp " + domain,
                    "resolves to " + Join(addresses, ", ") + "; " + address + " port " +
                        std::to_string(m_port) + " accepts a connection");
                session.Disconnect();
                // A domain counts as usable only if CheckTls agrees. The first address that
                // accepts a connection ends the search, so later addresses of the domain are not
                // tried.
                accepted = CheckTls(domain, address);
                break;
            }
            // A code of 0 means there is no system error to name. The causes are gathered for each
            // address, as in "A: Connection refused; B: no answer".
            const int code = session.LastError();
            errors += (errors.empty() ? "" : "; ") + address + ": " +
                      (code != 0 ? std::strerror(code) : "no answer");
        }
        if (!accepted) {
            Say("FAIL", "tcp " + domain,
                "resolves, but port " + std::to_string(m_port) + " does not accept: " + errors);
        }
        any = any || accepted;
    }
    return any;
}

// CheckTls compares these with the start of the session's error text. They have to match its
// wording, or a TLS server that was met by the probe goes unnoticed.
const char* const kTlsAnswers[] = {
    "not trusted:",   "name mismatch:",       "expired:",
    "not yet valid:", "certificate refused:", "TLS handshake failed:"};

// Opens a second connection with TLS switched on, whatever the configuration says. With
// t_srv_tls=1 a failed handshake fails the domain; without it the handshake is only a probe and
// the result is true either way.
bool CNetCheck::CheckTls(const std::string& domain, const std::string& address) {
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    const bool required = config->IsServerTls();
    olm::TlsClientConfig tls;
    tls.enabled = true;
    tls.caFile = config->GetServerTlsCaPath();
    // A configured TLS name takes the place of the domain as the name the certificate is verified
    // for.
    tls.verifyName = config->GetServerTlsName().empty() ? domain : config->GetServerTlsName();
    if (!required) {
        tls.handshakeMs = 2000; // a probe only
    }
    olm::CTcpClientSession session;
    session.SetTls(tls);
    const std::string step = "tls " + domain;
    const std::string roots = InstallationPath(tls.caFile);
    if (session.Connect(address, m_port)) {
        const olm::TlsPeerInfo peer = session.TlsPeer();
        session.Disconnect();
        const std::string text = peer.protocol + " (" + peer.cipher + "); subject " + peer.subject +
                                 ", issuer " + peer.issuer + ", expires " + peer.notAfter +
                                 "; verified for " + peer.verifiedName + " against " + roots;
        // Set only when TLS is off in the configuration. With it on, advice to set t_srv_tls=1
        // after a failed login would be pointless.
        m_serverExpectsTls = !required;
        Say(required ? "OK" : "INFO", step,
            required ? text : "t_srv_tls is off, but the server answers TLS: " + text);
        return true;
    }
    // The reason names the private copy's roots file; say the installation's.
    std::string reason = session.LastErrorText();
    // The search resumes behind the inserted path, so an installation path that itself contains
    // the work path cannot make the loop endless.
    for (std::size_t at = reason.find(m_workApp); at != std::string::npos;
         at = reason.find(m_workApp, at + m_options.appDir.size())) {
        reason.replace(at, m_workApp.size(), m_options.appDir);
    }
    if (required) {
        Say("FAIL", step, reason + " (t_srv_tls=1, roots " + roots + ")");
        return false;
    }
    // A refused certificate or handshake came from a TLS server; anything else
    // (not TLS, no roots to verify with) tells nothing.
    const bool answeredTls =
        std::any_of(std::begin(kTlsAnswers), std::end(kTlsAnswers),
                    [&reason](const char* cause) { return reason.rfind(cause, 0) == 0; });
    if (answeredTls) {
        m_serverExpectsTls = true;
        Say("INFO", step, "t_srv_tls is off, but the server answers TLS (" + reason + ")");
    }
    return true;
}

// Runs the module as the host does: initialise, start, wait for the session to log in,
// uninitialise. Run calls it only once a TCP domain is usable and the server key loads.
bool CNetCheck::CheckLogin() {
    // Taken before initialisation, so both the time limit and the time reported include it.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(m_options.loginTimeoutSec);
    // The module is uninitialised even when its initialisation failed, so whatever it had set up
    // is released.
    if (InitNetWorkInterface() != 1 || GetMsgTransmitInstance() == nullptr) {
        Say("FAIL", "login", "the module did not initialise");
        UninitNetWorkInterface();
        return false;
    }
    bool loggedIn = false;
    bool loginSent = false;
    CSessionStatus::stSnapshot status;
    std::vector<std::string> errorsSeen; // each last error of the session while it waited
    if (GetMsgTransmitInstance()->Start()) {
        CSessionStatus* record = CSingleton<CSessionStatus>::GetInstance();
        while (record != nullptr && std::chrono::steady_clock::now() < deadline) {
            // A copy of the record, which is why the messages below can still use it after the
            // module has been uninitialised.
            status = record->Snapshot();
            if (status.state == CSessionStatus::STATE_LOGGED_IN) {
                loggedIn = true;
                break;
            }
            // Stays true once set, even if a later snapshot shows a count of zero.
            loginSent = loginSent || status.sent[0] > 0;
            // The session keeps just its latest error, so each distinct one is saved here for
            // LoginFailure. An error replaced within the 50 ms between two looks can be missed.
            if (!status.lastError.empty() && std::find(errorsSeen.begin(), errorsSeen.end(),
                                                       status.lastError) == errorsSeen.end()) {
                errorsSeen.push_back(status.lastError);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Measured before the module is uninitialised, so that its shutdown does not add to the login
    // time.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    UninitNetWorkInterface();
    if (loggedIn) {
        char took[32];
        std::snprintf(took, sizeof(took), "%.1f", seconds);
        Say("OK", "login",
            "answered by " + status.domain + ":" + std::to_string(status.port) + " (" +
                status.address + ") in " + took + " s");
        return true;
    }
    std::string text = "not answered within " + std::to_string(m_options.loginTimeoutSec) + " s";
    // The detailed diagnosis needs a login that was sent and an address to ask; AnswersHttp then
    // opens its own connection there and may wait two more seconds. Otherwise the last error is
    // all there is to report.
    if (loginSent && !status.address.empty()) {
        text += ": " + LoginFailure(errorsSeen, AnswersHttp(status.address, status.port, 2000),
                                    status.port, m_serverExpectsTls);
    } else if (!status.lastError.empty()) {
        text += " (last error: " + status.lastError + ")";
    }
    Say("FAIL", "login", text);
    ReportLogProblems("login");
    return false;
}

// Reads the file afresh on each call, so that the number of lines can serve as a mark for what is
// added later.
std::vector<std::string> CNetCheck::LogLines() const {
    std::vector<std::string> lines;
    olm::CFileUtil::ReadFileLineToList(m_workApp + "/log/network.log", lines, 65536);
    return lines;
}

// Repeats the log's entries of levels 2 and 3 as INFO lines, starting at index `fromLine`. A start
// at or past the end reports nothing.
void CNetCheck::ReportLogProblems(const std::string& step, std::size_t fromLine) {
    const std::vector<std::string> lines = LogLines();
    for (std::size_t i = fromLine; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find(" [2] ") != std::string::npos || line.find(" [3] ") != std::string::npos) {
            Say("INFO", step, LogText(line));
        }
    }
}

bool CNetCheck::CheckIdentity() {
    // Without verify_uuid the module logs in without a machine uuid: the steps
    // only inform.
    const char* failure = m_verifyUuid ? "FAIL" : "INFO";
    // Both steps run before their results are combined, so a failed HTTP step does not hide the
    // state of the certificate.
    const bool http = CheckHttpDomains(failure);
    const bool certificate = CheckCertificate(failure);
    CheckMetadata();
    // With verify_uuid off the result is true whatever the steps found. The metadata step has no
    // say in either case.
    return !m_verifyUuid || (http && certificate);
}

bool CNetCheck::CheckHttpDomains(const char* failure) {
    std::vector<std::string> domains;
    if (CGlobalDomainConfig* config = CSingleton<CGlobalDomainConfig>::GetInstance()) {
        config->GetHttpSrvDomain(domains, true);
    }
    if (domains.empty()) {
        Say(failure, "http", "no HTTP server domain configured (h_srv_domain)");
        return false;
    }
    // Asked once beforehand, so that a missing library gives one clear line instead of a failed
    // transfer for each domain.
    if (!olm::HttpLibraryLoads()) {
        Say(failure, "http",
            "libcurl.so.4 cannot be loaded: no HTTP request can be made (install libcurl4)");
        return false;
    }
    CNetWorkConfig* config = CSingleton<CNetWorkConfig>::GetInstance();
    // The scheme the module's uuid request uses.
    const bool https = config->IsIdentityHttps();
    olm::CHttpUtil http;
    if (https) {
        // The copy of the same root.crt that CheckCertificate examines, so a bad file there can
        // also explain a failed request here.
        http.SetCaFile(m_workApp + "/conf/root.crt");
    }
    bool any = false;
    for (const std::string& domain : domains) {
        const std::string url =
            (https ? "https://" : "http://") + olm::UrlAuthority(domain) + kUuidRequestPath;
        olm::HttpUtilInfo info(url, m_options.httpTimeoutSec, std::string(), std::string());
        info.nConnectTimeout = m_options.httpTimeoutSec;
        info.vecHeaders.push_back("Content-Type: application/json");
        info.strBody = "{}"; // any answer shows the service is there
        http.Post(info);
        // Any HTTP status is an answer: an empty request is expected to be refused.
        if (info.nHttpCode >= 100) {
            Say("OK", "http " + domain,
                std::string(https ? "https" : "http") + " " + kUuidRequestPath + " answers (" +
                    std::to_string(info.nHttpCode) + ")");
            // One answering domain is enough for the step. A status of 400 or 404 counts, because
            // it still proves that a service is listening.
            any = true;
        } else {
            Say(failure, "http " + domain,
                std::string(https ? "https" : "http") + " " + kUuidRequestPath +
                    " does not answer: " + TransferError(info));
        }
    }
    return any;
}

bool CNetCheck::CheckCertificate(const char* failure) {
    const std::string path = m_options.appDir + "/conf/root.crt";
    std::string pem;
    if (!olm::CFileUtil::ReadFullFile(path, pem, kMaxCertificateBytes)) {
        const std::string why = CNetWorkConfig::WhyUnreadable(path);
        Say(failure, "certificate", path + ": " + (why.empty() ? "larger than 1 MiB" : why));
        return false;
    }
    // The BIO reads straight from `pem` without copying it, so the string has to outlive it. The
    // size limit of the read keeps the length within an int.
    olm::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Only the first certificate in the file is read; the dates of further ones are not looked at.
    olm::X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    if (!certificate) {
        Say(failure, "certificate", path + ": not an X.509 certificate in PEM");
        return false;
    }
    // These pointers belong to the certificate and must not be freed or used after it.
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    // X509_cmp_current_time returns 0 for a time it cannot read, and a negative or positive number
    // for one in the past or the future. Counting 0 as a failure, here and for the end date, keeps
    // a certificate with a malformed date from passing.
    if (X509_cmp_current_time(notBefore) >= 0) {
        Say(failure, "certificate", path + ": not valid before " + TimeText(notBefore));
        return false;
    }
    if (X509_cmp_current_time(notAfter) <= 0) {
        Say(failure, "certificate", path + ": expired at " + TimeText(notAfter));
        return false;
    }
    Say("OK", "certificate", path + ": valid until " + TimeText(notAfter));
    return true;
}

// Prints INFO lines only and returns nothing, since a machine outside any cloud is a normal case.
void CNetCheck::CheckMetadata() {
    std::vector<std::string> domains;
    if (CGlobalDomainConfig* config = CSingleton<CGlobalDomainConfig>::GetInstance()) {
        config->GetHttpSrvDomain(domains, true);
    }
    CCloudMetaServer& cloud = CCloudMetaServer::Instance();
    if (!domains.empty()) {
        // Called before GetCloudType on the same object, so that a downloaded descriptor list is
        // in place when the cloud type is decided.
        Say("INFO", "metadata",
            cloud.PrepareMetaData(domains)
                ? "the cloud descriptor list downloads from the HTTP domains"
                : "no cloud descriptor list from the HTTP domains (the built-in rules apply)");
    }
    MachineInfo info;
    // Without this object the facts stay empty, and the cloud type is still asked for.
    if (CUuid* facts = CSingleton<CUuid>::GetInstance()) {
        const std::string tool = CVerifyUuid::GetAndCheckDmidecode();
        info.system_manufacturer = facts->GetSystemManufacturer(tool);
        info.vendor = facts->GetSystemVendor();
        info.chassis_asset_tag = facts->GetChassisAssertTag(tool);
        info.system_version = facts->GetSystemVersion(tool);
    }
    const std::string cloudType = cloud.GetCloudType(info);
    if (cloudType.empty()) {
        Say("INFO", "metadata", "no cloud detected (installed type, DMI facts, descriptors)");
    } else {
        // The instance id can be requested only once the cloud is known, because the type is what
        // the request is made with.
        const std::string id = cloud.RequestInstanceId(cloudType);
        Say("INFO", "metadata",
            "cloud " + cloudType + ": " +
                (id.empty() ? std::string("its metadata service gives no instance id")
                            : "its metadata service gives instance id " + id));
    }
    const std::string url = MetaServerUrl(kMakerSerialPath);
    if (url.empty()) {
        Say("INFO", "metadata", "maker's metadata service: no address set (meta_server_addr)");
        return;
    }
    // Marks the end of the log before the request. With 120 lines there, the report starts at
    // index 120, so entries already shown after a failed login are not repeated.
    const std::size_t logged = LogLines().size();
    std::string serial;
    const bool answered = RequestV2MetaServerData(url, m_options.httpTimeoutSec, serial);
    Say("INFO", "metadata",
        "maker's metadata service " + url + (answered ? " answers" : " does not answer"));
    if (!answered) {
        ReportLogProblems("metadata", logged);
    }
}
