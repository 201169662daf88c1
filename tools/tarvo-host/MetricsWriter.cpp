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

void CMetricsWriter::Start() {
    uint64_t periodSec = 60;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        periodSec = config->GetAgentConfig().metricsPeriodSec;
    }
    WriteOnce();
    m_timerId =
        startTimer(static_cast<unsigned long>(periodSec * 1000), StringToMagicNum("HostMetrics"));
}

void CMetricsWriter::Stop() {
    if (const unsigned long id = m_timerId.exchange(0)) {
        killTimer(id);
    }
}

void CMetricsWriter::timeEvent(unsigned long id) {
    if (id == m_timerId) {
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
