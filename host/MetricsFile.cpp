#include "host/MetricsFile.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "olm/FileUtil.h"

namespace {

const char* const kDefaultPath = "metrics/tarvo.prom";

// One metric: its HELP and TYPE lines, then one sample per label value.
class CMetricText {
  public:
    // Appends to the caller's string by reference, so that string must outlive this object.
    explicit CMetricText(std::string& out) : m_out(out) {}

    // Must come before the samples of a metric, since they use the name stored here. Samples of
    // one metric have to follow their own header, before the next Begin.
    void Begin(const char* name, const char* type, const char* help) {
        m_name = name;
        m_out += std::string("# HELP ") + name + " " + help + "\n";
        m_out += std::string("# TYPE ") + name + " " + type + "\n";
    }
    void Sample(uint64_t value) { m_out += m_name + " " + std::to_string(value) + "\n"; }
    void Sample(const char* label, const std::string& labelValue, uint64_t value) {
        // The value goes between the quotes as it is, so it must not hold a quote, a backslash or
        // a line break.
        Labelled(std::string(label) + "=\"" + labelValue + "\"", value);
    }
    // `labels` without braces: name="value",...
    void Labelled(const std::string& labels, uint64_t value) {
        m_out += m_name + "{" + labels + "} " + std::to_string(value) + "\n";
    }
    // One sample per priority, after the other labels when given.
    void PerPriority(const uint64_t (&values)[CSessionStatus::kPriorities],
                     const std::string& moreLabels = std::string()) {
        // moreLabels is joined on directly and so must start with a comma: priority 2 with
        // ,reason="full" becomes priority="2",reason="full". The array reference in the signature
        // makes the compiler refuse an array of another length.
        for (int i = 0; i < CSessionStatus::kPriorities; ++i) {
            Labelled("priority=\"" + std::to_string(i) + "\"" + moreLabels, values[i]);
        }
    }

  private:
    std::string& m_out;
    std::string m_name;
};

// A name not counted yet gives 0, so its metric appears from the start. A misspelt name would also
// show as 0, without an error.
uint64_t Total(const CSessionStatus::stSnapshot& s, const char* name) {
    auto it = s.totals.find(name);
    return it == s.totals.end() ? 0 : it->second;
}

// "/a/b.prom" gives "/a". Both "b.prom" and "/b.prom" give an empty string, which tells Write
// there is no directory to create.
std::string ParentOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

void RenderSpool(CMetricText& m, const CSessionStatus::stSnapshot& s) {
    m.Begin("tarvo_spool_messages", "gauge",
            "Messages held in the durable send spool, by queue priority.");
    m.PerPriority(s.spoolCount);
    m.Begin("tarvo_spool_bytes", "gauge",
            "Bytes held in the durable send spool, by queue priority.");
    m.PerPriority(s.spoolBytes);
    m.Begin("tarvo_spool_oldest_age_seconds", "gauge",
            "Age of the oldest message in the spool, by the wall clock it was accepted at.");
    m.Sample(s.spoolOldestAgeSec);
    m.Begin("tarvo_spool_restored_total", "counter", "Messages found in the spool at start.");
    m.Sample(s.spoolRestored);
    m.Begin("tarvo_spool_replayed_total", "counter",
            "Messages found in the spool at start and sent since.");
    m.Sample(s.spoolReplayed);
    m.Begin("tarvo_spool_dropped_total", "counter",
            "Spooled messages given up, by reason: spool_full (the size limit), aged (the age "
            "limit).");
    m.Sample("reason", "spool_full", s.spoolDroppedFull);
    m.Sample("reason", "aged", s.spoolDroppedAged);
    m.Begin("tarvo_spool_write_failures_total", "counter",
            "Messages kept in memory only because the spool could not be written.");
    m.Sample(s.spoolWriteFailed);
}

} // namespace

std::string CMetricsFile::Render(const CSessionStatus::stSnapshot& s, unsigned localClients,
                                 uint64_t logWriteFailures) {
    std::string out;
    CMetricText m(out);
    m.Begin("tarvo_session_up", "gauge",
            "1 while the session to the management server is logged in, else 0.");
    m.Sample(s.state == CSessionStatus::STATE_LOGGED_IN ? 1 : 0);
    m.Begin("tarvo_session_state", "gauge", "The session state: 1 for the current one.");
    for (CSessionStatus::enState state :
         {CSessionStatus::STATE_CONNECTING, CSessionStatus::STATE_LOGGED_IN,
          CSessionStatus::STATE_DISCONNECTED}) {
        std::string name = CSessionStatus::StateName(state);
        for (char& c : name) {
            c = c == ' ' ? '_' : c;
        }
        m.Sample("state", name, s.state == state ? 1 : 0);
    }
    m.Begin("tarvo_last_login_timestamp_seconds", "gauge",
            "When the server last answered a login, in seconds since the epoch; 0 never.");
    m.Sample(static_cast<uint64_t>(s.lastLogin > 0 ? s.lastLogin : 0));
    m.Begin("tarvo_messages_sent_total", "counter",
            "Messages written to the server since start, by queue priority.");
    m.PerPriority(s.sent);
    m.Begin("tarvo_messages_dropped_total", "counter",
            "Messages given up since start, by queue priority and reason: refused when "
            "queued (oversize, full, empty: empty type or data), or queued and then evicted "
            "for room, unsendable, aged while disconnected, disconnect (dropped when the "
            "session ended), replaced (an unsent login).");
    for (int reason = 0; reason < CSessionStatus::kDropReasons; ++reason) {
        m.PerPriority(
            s.dropped[reason],
            std::string(",reason=\"") +
                CSessionStatus::DropReasonName(static_cast<CSessionStatus::enDropReason>(reason)) +
                "\"");
    }
    m.Begin("tarvo_send_failures_total", "counter", "Frame writes to the server that failed.");
    m.Sample(Total(s, "send_failed"));
    m.Begin("tarvo_read_failures_total", "counter",
            "Frame reads from the server that failed and ended the session.");
    m.Sample(Total(s, "read_failed"));
    m.Begin("tarvo_silent_server_disconnects_total", "counter",
            "Sessions ended because the server was silent for ten minutes.");
    m.Sample(Total(s, "silent_server"));
    m.Begin("tarvo_queue_messages", "gauge", "Messages waiting to be sent, by queue priority.");
    m.PerPriority(s.queueCount);
    m.Begin("tarvo_queue_bytes", "gauge", "Payload bytes waiting to be sent, by queue priority.");
    m.PerPriority(s.queueBytes);
    m.Begin("tarvo_reconnects_total", "counter", "Sessions lost since start.");
    m.Sample(s.reconnects);
    m.Begin("tarvo_local_clients", "gauge", "Local agent processes connected over IPC.");
    m.Sample(localClients);
    m.Begin("tarvo_log_write_failures_total", "counter",
            "Log records the log file did not take (full disk, read-only file system).");
    m.Sample(logWriteFailures);
    if (s.spoolOn) {
        RenderSpool(m, s);
    }
    return out;
}

// "off" in upper or lower case gives an empty path, which stands for no file. With appDir
// "/opt/app", an empty setting gives "/opt/app/metrics/tarvo.prom", while "/run/x.prom" is used as
// it is.
std::string CMetricsFile::PathFor(const std::string& appDir, const std::string& setting) {
    if (strcasecmp(setting.c_str(), "off") == 0) {
        return std::string();
    }
    const std::string path = setting.empty() ? kDefaultPath : setting;
    return path[0] == '/' ? path : appDir + "/" + path;
}

bool CMetricsFile::Write(const std::string& path, const std::string& text, std::string& error) {
    const std::string dir = ParentOf(path);
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
        ::chmod(dir.c_str(), 0755); // whatever the umask
    }
    if (!olm::CFileUtil::WriteFileAtomic(path, text, 0644)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
