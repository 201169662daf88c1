#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloudmeta/CloudMetaServer.h"
#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "config/NetWorkConfig.h"
#include "host/MtIntf.h"
#include "host/Uuid.h"
#include "olm/AlgorithmUtil.h"
#include "olm/HttpInstance.h"
#include "olm/HttpUtil.h"
#include "olm/TarvoPathInfo.h"
#include "olm/ToolUtil.h"
#include "support/ManualClock.h"
#include "support/TestHttpServer.h"
#include "support/WaitFor.h"

namespace identity_test {

// The BIOS facts the fake dmidecode prints, by keyword.
using DmiFacts = std::map<std::string, std::string>;

// BIOS facts from the fake dmidecode; the vendor (read from /sys on a real host)
// is what the test sets.
class FakeUuid : public CUuid {
  public:
    std::string GetSystemVendor() override { return vendor; }
    std::string vendor;
};

// A loopback metadata service: answers by "METHOD path" from a table the test
// fills; anything else is 404. Every request is kept by the server.
class MetaService {
  public:
    MetaService() : m_server([this](const tarvo_test::TestHttpRequest& r) { return Answer(r); }) {}
    explicit MetaService(const tarvo_test::TestCertificates& tls)
        : m_server([this](const tarvo_test::TestHttpRequest& r) { return Answer(r); }, tls) {}

    void Route(const std::string& methodAndPath, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes[methodAndPath] = {status, body};
    }
    // Answers 401 unless the request carries that header value.
    void RequireHeader(const std::string& methodAndPath, const std::string& name,
                       const std::string& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_required[methodAndPath] = {name, value};
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes.clear();
        m_required.clear();
    }
    tarvo_test::TestHttpServer& server() { return m_server; }
    std::string hostPort() const { return m_server.hostPort(); }
    // Requests seen as "METHOD target", in order.
    std::vector<std::string> Seen() const {
        std::vector<std::string> seen;
        for (const auto& r : m_server.requests()) {
            seen.push_back(r.method + " " + r.target);
        }
        return seen;
    }

  private:
    tarvo_test::TestHttpResponse Answer(const tarvo_test::TestHttpRequest& request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string key = request.method + " " + request.target;
        const auto found = m_routes.find(key);
        const auto required = m_required.find(key);
        tarvo_test::TestHttpResponse response;
        if (required != m_required.end() &&
            request.header(required->second.first) != required->second.second) {
            response.status = 401;
        } else if (found == m_routes.end()) {
            response.status = 404;
        } else {
            response.status = found->second.first;
            response.body = found->second.second;
        }
        return response;
    }

    std::mutex m_mutex;
    std::map<std::string, std::pair<int, std::string>> m_routes;           // guarded by m_mutex
    std::map<std::string, std::pair<std::string, std::string>> m_required; // guarded by m_mutex
    tarvo_test::TestHttpServer m_server;                                   // last: stops first
};

// The shared HTTP client replaced by a record of its calls: a GET or POST
// succeeds, with the body routed to "METHOD url", only when such a route exists.
// Installed for its lifetime.
class RecordingHttp : public olm::IHttpInstance {
  public:
    struct Call {
        std::string method; // "GET" (DownLoadBuffer) or "POST" (PostData)
        std::string url;
        int timeLimit;
        int overDomains; // DownLoadBuffer's b
    };
    explicit RecordingHttp(std::string certPath = std::string()) : m_certPath(std::move(certPath)) {
        olm::SetHttpInstanceForTest(this);
    }
    ~RecordingHttp() override { olm::SetHttpInstanceForTest(nullptr); }
    RecordingHttp(const RecordingHttp&) = delete;
    RecordingHttp& operator=(const RecordingHttp&) = delete;

    void Route(const std::string& methodAndUrl, const std::string& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes[methodAndUrl] = body;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The calls as "METHOD url timeLimit", in order.
    std::vector<std::string> Seen() {
        std::vector<std::string> seen;
        for (const Call& c : Calls()) {
            seen.push_back(c.method + " " + c.url + " " + std::to_string(c.timeLimit));
        }
        return seen;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

    void NotifyDomainChanged() override {}
    std::string GetSuccessDomain() override { return "success.invalid"; }
    std::string GetUrlInfo(const std::string& url) override { return url; }
    std::string GetCertFilePath() override { return m_certPath; }
    bool HttpGet(const std::string& url, std::string& body, int timeLimit, int) override {
        return Answer("GET", url, body, timeLimit, 0);
    }
    bool DownLoadBuffer(const std::string& url, std::string& body, int timeLimit, int, int b,
                        int) override {
        return Answer("GET", url, body, timeLimit, b);
    }
    bool PostData(const std::string& url, const std::string&, std::string& response, int timeLimit,
                  int, int) override {
        return Answer("POST", url, response, timeLimit, 0);
    }

  private:
    bool Answer(const std::string& method, const std::string& url, std::string& body, int timeLimit,
                int overDomains) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({method, url, timeLimit, overDomains});
        const auto found = m_routes.find(method + " " + url);
        body = found != m_routes.end() ? found->second : std::string();
        return found != m_routes.end();
    }

    std::string m_certPath;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_routes; // guarded by m_mutex
    std::vector<Call> m_calls;                   // guarded by m_mutex
};

// An agent installation in a temp dir with every host service the identity and
// cloud code reach: app dir <root>/agent/bin (global configuration directory
// <root>/globalcfg), the network settings pointing every metadata host at a
// loopback server, a history cache file of its own, a manual clock, the real
// libcurl clients.
class Environment {
  public:
    explicit Environment(const std::string& metaHostPort = std::string())
        : m_appDir(m_root.path() + "/agent/bin"), m_metaHostPort(metaHostPort) {
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        tarvo_test::WriteFile(m_appDir + "/conf/.keep", "");
        olm::CToolUtil::SetApplicationDirPath(m_appDir);
        CSingleton<CNetWorkConfig>::SetInstanceForTest(new CNetWorkConfig());
        m_uuid = new FakeUuid();
        CSingleton<CUuid>::SetInstanceForTest(m_uuid);
        m_mt = new CMtIntf();
        CSingleton<CMtIntf>::SetInstanceForTest(m_mt);
        CSingleton<olm::CHttpUtil>::SetInstanceForTest(new olm::CHttpUtil());
        CSingleton<olm::CTarvoPathInfo>::SetInstanceForTest(new olm::CTarvoPathInfo());
        ResetCloudMetaCacheForTest();
        WriteSettings();
        NewHistory();
    }
    ~Environment() {
        CSingleton<CHistoryInfoCache>::SetInstanceForTest(nullptr);
        CSingleton<olm::CTarvoPathInfo>::SetInstanceForTest(nullptr);
        CSingleton<olm::CHttpUtil>::SetInstanceForTest(nullptr);
        CSingleton<CMtIntf>::SetInstanceForTest(nullptr);
        CSingleton<CUuid>::SetInstanceForTest(nullptr);
        CSingleton<CNetWorkConfig>::SetInstanceForTest(nullptr);
        olm::CToolUtil::SetApplicationDirPath("");
        ResetCloudMetaCacheForTest();
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    const std::string& root() const { return m_root.path(); }
    const std::string& appDir() const { return m_appDir; }
    std::string globalcfg() const { return m_root.path() + "/globalcfg"; }
    std::string dmidecodePath() const { return m_appDir + "/dmidecode"; }
    std::string historyPath() const { return m_root.path() + "/info_cache.json"; }
    tarvo_test::ManualClock& clock() { return m_clock; }
    FakeUuid& uuid() { return *m_uuid; }
    CMtIntf& mt() { return *m_mt; }
    CHistoryInfoCache& history() { return *CSingleton<CHistoryInfoCache>::GetInstance(); }

    // A fresh history cache singleton reading the file as it is now.
    void NewHistory() {
        CSingleton<CHistoryInfoCache>::SetInstanceForTest(new CHistoryInfoCache(historyPath()));
    }
    void WriteHistory(const std::string& json) {
        tarvo_test::WriteFile(historyPath(), json);
        NewHistory();
    }
    // Ends the first connection attempt, as the session core does.
    void FinishFirstLogin() { history().SetFirstLoginFlag(); }

    // Writes a fake dmidecode printing `facts` (mode 0600 first, so the check
    // must set the owner's execute bit) and trusts its digest unless told not to.
    void InstallDmidecode(const DmiFacts& facts, bool trusted = true) {
        std::string script = "#!/bin/sh\ncase \"$2\" in\n";
        for (const auto& [keyword, value] : facts) {
            script += keyword + ") printf '%s\\n' '" + value + "' ;;\n";
        }
        script += "esac\n";
        tarvo_test::WriteFile(dmidecodePath(), script);
        ::chmod(dmidecodePath().c_str(), 0600);
        const std::string digest =
            olm::CAlgorithmUtil::toHex(olm::CAlgorithmUtil::GetBufferMD5(script));
        m_dmidecodeMd5 = trusted ? "00000000000000000000000000000000," + digest : std::string();
        WriteSettings();
    }

    void SetMetaHostPort(const std::string& hostPort) {
        m_metaHostPort = hostPort;
        WriteSettings();
    }
    void SetExtraSettings(const std::string& lines) {
        m_extra = lines;
        WriteSettings();
    }

  private:
    void WriteSettings() {
        std::string text = "network_loop_time=100\n";
        if (!m_metaHostPort.empty()) {
            text += "meta_server_addr=" + m_metaHostPort + "\n";
            for (const char* vendor :
                 {"huawei", "aws", "azure", "tencent", "volcengine", "google"}) {
                text += std::string("meta_host_") + vendor + "=" + m_metaHostPort + "\n";
            }
        }
        if (!m_dmidecodeMd5.empty()) {
            text += "dmidecode_md5=" + m_dmidecodeMd5 + "\n";
        }
        text += m_extra;
        const std::string path = m_appDir + "/conf/network_config";
        tarvo_test::WriteFile(path, text);
        CSingleton<CNetWorkConfig>::GetInstance()->ParseNetWorkConfig(path);
    }

    tarvo_test::TempDir m_root;
    std::string m_appDir;
    std::string m_metaHostPort;
    std::string m_dmidecodeMd5;
    std::string m_extra;
    tarvo_test::ManualClock m_clock;
    tarvo_test::ScopedClock m_installClock{m_clock};
    FakeUuid* m_uuid = nullptr;
    CMtIntf* m_mt = nullptr;
};

} // namespace identity_test
