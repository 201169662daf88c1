// Message statistics and health reporting.
#include "session/NetWork.h"

void CNetWork::StartStatMsgType() {
    olm::CMutexLockUtil lock(&m_mutex);
    m_mapMsgStat.clear();
    for (const char* key : {"NETSTAT", "PROC", "FILE_EVENT", "BIN_INFO", "WARN"}) {
        m_mapMsgStat[key] = _stMsgStat();
    }
}

// The daily statistics report and the health texts are not built yet.
void CNetWork::ReportMsgInfo() {}

void CNetWork::StatMsgInfo(const std::string& /*type*/, uint64_t /*bytes*/) {}

bool CNetWork::GetExceptionInfo(std::map<std::string, std::string>& /*out*/) {
    return false;
}

std::string CNetWork::GetMonitorInfo() {
    return std::string();
}
