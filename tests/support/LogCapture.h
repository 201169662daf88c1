#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo_test {

// Collects every log record (level and text) while it lives; any thread may log.
class LogCapture {
  public:
    using Record = std::pair<int, std::string>;

    LogCapture();
    ~LogCapture();

    std::vector<Record> Records();
    // "LEVEL text" for each record whose text contains the filter (all when empty).
    std::vector<std::string> Lines(const std::string& filter = std::string());
    // All lines, each ended by a newline: for failure messages.
    std::string All();
    std::size_t Count();

    // Whether a record of this level contains the text.
    bool Has(int level, const std::string& text);
    // Records of this level that end with the text.
    std::size_t CountEndingWith(int level, const std::string& text);

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

  private:
    std::mutex m_mutex;
    std::vector<Record> m_records; // guarded by m_mutex
};

} // namespace tarvo_test
