#include "HostTimers.h"

#include <cstdlib>

#include "common/Singleton.h"
#include "host/Config.h"
#include "host/Monitor.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/SessionStatus.h"
#include "olm/LogMessage.h"

namespace {

constexpr unsigned long kHealthPeriodMs = 60 * 1000;
constexpr unsigned long kConfigPollMs = 1000;

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts) {
        // This tests the text so far and not the position, so empty parts at the front get no
        // separator: "" and "a" give "a", while "a" and "" give "a, " with the separator ", ".
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

} // namespace

CHostTimers::CHostTimers(const std::string& appDir) : m_appDir(appDir) {}

CHostTimers::~CHostTimers() {
    Stop();
}

void CHostTimers::TakeConfigBaseline() {
    m_configStamp = StampOfConfig();
}

void CHostTimers::Start(bool pollConfig) {
    // The agent_config test setting "report_period_ms" (1000 to 60000) shortens it.
    unsigned long healthMs = kHealthPeriodMs;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        const unsigned long set =
            std::strtoul(config->GetValue("report_period_ms").c_str(), nullptr, 10);
        healthMs = set >= 1000 && set < kHealthPeriodMs ? set : kHealthPeriodMs;
    }
    m_healthTimerId = startTimer(healthMs, StringToMagicNum("HostHealth"));
    if (pollConfig) {
        StartConfigPoll();
    }
}

void CHostTimers::StartConfigPoll() {
    // A nonzero id means the poll timer already runs, so a second call does not start another.
    if (m_configTimerId == 0) {
        m_configTimerId = startTimer(kConfigPollMs, StringToMagicNum("HostConfigPoll"));
    }
}

void CHostTimers::CheckConfig() {
    ReloadIfChanged();
}

void CHostTimers::Stop() {
    for (std::atomic<unsigned long>* id : {&m_healthTimerId, &m_configTimerId}) {
        // exchange takes the id and leaves 0 in one atomic step, so repeated or concurrent calls
        // kill a given timer once.
        if (const unsigned long running = id->exchange(0)) {
            killTimer(running);
        }
    }
}

void CHostTimers::timeEvent(unsigned long id) {
    if (id == m_healthTimerId) {
        WriteHealthLine();
    } else if (id == m_configTimerId) {
        ReloadIfChanged();
    }
}

std::string CHostTimers::FormatHealthLine(const std::map<std::string, std::string>& counters,
                                          const std::vector<std::string>& monitorTexts,
                                          const std::vector<std::string>& stalled) {
    std::vector<std::string> pairs;
    // A std::map is walked in key order, so the counters come out sorted by name: b=2 and a=1
    // print as {a=1, b=2}.
    for (const auto& [name, value] : counters) {
        pairs.push_back(name + "=" + value);
    }
    return "health counters: {" + Join(pairs, ", ") + "} monitor: [" + Join(monitorTexts, " | ") +
           "] silent threads: [" + Join(stalled, ", ") + "]";
}

void CHostTimers::WriteHealthLine() {
    CMtIntf* counters = CSingleton<CMtIntf>::GetInstance();
    CMonitor* monitor = CSingleton<CMonitor>::GetInstance();
    if (counters == nullptr || monitor == nullptr) {
        return;
    }
    // Collect comes after both null tests because reading clears the counters: returning after it
    // would lose their values.
    const std::map<std::string, std::string> collected = counters->Collect();
    if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
        status->AddHealthCounters(collected); // the counters are cleared as they are read
    }
    const std::string line =
        FormatHealthLine(collected, monitor->CollectMonitorTexts(), monitor->StalledThreads());
    OLM_LOG(4, "Host", "%s", line.c_str());
}

CHostTimers::FileStamp CHostTimers::StampOfConfig() const {
    // When stat fails the stamp keeps its defaults, so removing the file and creating it again
    // each count as a change.
    FileStamp stamp;
    struct stat st {};
    if (::stat((m_appDir + "/conf/agent_config").c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.size = static_cast<long long>(st.st_size);
        stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                        static_cast<long long>(st.st_mtim.tv_nsec);
    }
    return stamp;
}

void CHostTimers::ReloadIfChanged() {
    const FileStamp now = StampOfConfig();
    if (now == m_configStamp) {
        return;
    }
    // The stamp was taken before the file is read, so a write that lands during the load gives a
    // different stamp at the next check and is not missed.
    m_configStamp = now;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    COnlineClientConf* online = CSingleton<COnlineClientConf>::GetInstance();
    if (config == nullptr || online == nullptr) {
        return;
    }
    config->Load(m_appDir);
    const AgentConfig values = config->GetAgentConfig();
    online->SetValues(values.queueSizeRatio, values.heavyMode, values.certSwitch, values.cacheMode);
    OLM_LOG(4, "Host", "agent_config changed, online configuration reloaded");
    // Comes after SetValues, so the new values are in place when the notification goes out.
    online->NotifyAll();
}
