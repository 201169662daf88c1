#include "MetricsWriter.h"

#include "common/Singleton.h"
#include "host/Config.h"
#include "host/Ipc.h"
#include "host/MetricsFile.h"
#include "host/SessionStatus.h"
#include "olm/LogMessage.h"

CMetricsWriter::~CMetricsWriter() {
    Stop();
}

namespace {

// Changes that come together (a connect walk, a loss and its reconnect) make
// one write.
constexpr unsigned long kNudgeDelayMs = 200;

} // namespace

void CMetricsWriter::Start() {
    uint64_t periodSec = 60;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        periodSec = config->GetAgentConfig().metricsPeriodSec;
    }
    m_stopped = false;
    m_nudged = false;
    if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
        status->SetChangeListener([this] { Nudge(); });
    }
    WriteOnce();
    m_timerId =
        startTimer(static_cast<unsigned long>(periodSec * 1000), StringToMagicNum("HostMetrics"));
}

void CMetricsWriter::Stop() {
    m_stopped = true;
    if (CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance()) {
        status->SetChangeListener({}); // returns once no Nudge runs
    }
    if (const unsigned long id = m_timerId.exchange(0)) {
        killTimer(id);
    }
    if (const unsigned long id = m_nudgeTimerId.exchange(0)) {
        killTimer(id);
    }
    // A prompt write clears its timer's id before it writes, so the kills above
    // cannot wait for it: wait here, so that nothing reads the session status
    // once Stop returns (the host releases it next).
    olm::CPlainMutexLockUtil wait(&m_callbackMutex);
}

void CMetricsWriter::Nudge() {
    if (m_stopped || m_nudged.exchange(true)) {
        return;
    }
    m_nudgeTimerId = startTimer(kNudgeDelayMs, StringToMagicNum("HostMetricsNudge"));
    if (m_nudgeTimerId == 0) {
        m_nudged = false; // no timer: the next change asks again
    }
}

void CMetricsWriter::timeEvent(unsigned long id) {
    olm::CPlainMutexLockUtil callback(&m_callbackMutex);
    if (m_stopped) {
        return;
    }
    if (id == m_timerId) {
        WriteOnce();
        return;
    }
    // The nudge's timer fires once: stopped from its own callback, and a
    // change from now on asks for the next write.
    if (id != 0 && m_nudgeTimerId.compare_exchange_strong(id, 0)) {
        killTimer(id);
        m_nudged = false;
        WriteOnce();
    }
}

bool CMetricsWriter::WriteOnce() {
    CConfig* config = CSingleton<CConfig>::GetInstance();
    CSessionStatus* status = CSingleton<CSessionStatus>::GetInstance();
    if (config == nullptr || status == nullptr) {
        return false;
    }
    const std::string path = CMetricsFile::PathFor(m_appDir, config->GetValue("metrics_file"));
    if (path.empty()) {
        return true;
    }
    CIpc* ipc = CSingleton<CIpc>::GetInstance();
    const std::string text =
        CMetricsFile::Render(status->Snapshot(), ipc != nullptr ? ipc->LocalClientCount() : 0,
                             olm::CLogMessage::GetInstance().WriteFailures());
    std::string error;
    const bool ok = CMetricsFile::Write(path, text, error);
    olm::CPlainMutexLockUtil lock(&m_mutex);
    if (!ok && error != m_lastError) {
        OLM_LOG(3, "Host", "metrics file not written: %s", error.c_str());
    }
    m_lastError = ok ? std::string() : error;
    return ok;
}
