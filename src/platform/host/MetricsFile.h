#pragma once

#include <string>

#include "common/Export.h"
#include "host/SessionStatus.h"

// The session's counters as a Prometheus text-format file, in the node
// exporter's textfile-collector form: "# HELP" and "# TYPE" before each metric,
// names that stay as they are. The file is replaced whole, so a collector never
// reads half of it; directory 0755 and file 0644, so an exporter running as its
// own user can read it.
class OLM_API CMetricsFile {
  public:
    // The text for a snapshot and the log's write failures; no I/O.
    static std::string Render(const CSessionStatus::stSnapshot& s, unsigned localClients,
                              uint64_t logWriteFailures);

    // Where the file goes for agent_config's `metrics_file` value: "" means the
    // default DIR/metrics/tarvo.prom, "off" (any case) none (returns ""), a
    // relative path is taken from the application directory.
    static std::string PathFor(const std::string& appDir, const std::string& setting);

    // Creates the file's directory when missing (0755) and replaces the file
    // atomically (0644). False, with `error` set, when either fails.
    static bool Write(const std::string& path, const std::string& text, std::string& error);
};
