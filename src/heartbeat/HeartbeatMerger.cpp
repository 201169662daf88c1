/*
 * Runs the repeating merge timer and holds the newest report of each message type until a merge.
 * The period is fixed at construction, and the timer id is zero while no timer runs.
 */
#include "heartbeat/HeartbeatMerger.h"

#include "heartbeat/HeartbeatJson.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"

// The gap is computed from m_nPeriodMs, so that member must be declared before m_nMinGapMs.
CHeartbeatMerger::CHeartbeatMerger()
    : m_nPeriodMs(heartbeat::ReportPeriodMs()), m_nMinGapMs(heartbeat::MinSendGapMs(m_nPeriodMs)) {}

void CHeartbeatMerger::StartMergeTimer() {
    m_nTimerId = startTimer(m_nPeriodMs, 0xFFFFFFFF);
}

void CHeartbeatMerger::StopTimer() {
    // Swapping in zero claims the id, so of two overlapping stops only one kills the timer.
    if (const unsigned long id = m_nTimerId.exchange(0)) {
        killTimer(id);
    }
}

bool CHeartbeatMerger::IsMergeTimer(unsigned long timerId) const {
    return timerId != 0 && timerId == m_nTimerId;
}

bool CHeartbeatMerger::StorePending(std::map<std::string, std::string>& pending,
                                    const std::string& type, const std::string& text,
                                    std::size_t maxTypes, const char* kind) {
    olm::CLogMessage& log = olm::CLogMessage::GetInstance();
    if (text.size() > heartbeat::kMaxReportBytes) {
        log.WriteLogMessage(
            std::string(kind) + " of " + std::to_string(text.size()) +
                " bytes refused, msg type: " + olm::CStringUtil::EscapeForLog(type, 256),
            3);
        return false;
    }
    // The limit applies only to new types. With two allowed and "a" and "b" held, another "a"
    // replaces its text, while "c" is refused.
    if (pending.find(type) == pending.end() && pending.size() >= maxTypes) {
        log.WriteLogMessage(std::string(kind) + " source count exceeds limit, drop msg type: " +
                                olm::CStringUtil::EscapeForLog(type, 256),
                            3);
        return false;
    }
    pending[type] = text;
    return true;
}
