/*
 * Points the shared log sink at a list in the test, storing each record as its level, a space and
 * its text, and searches that list under the same mutex the sink takes.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "olm/LogMessage.h"

namespace config_test {

// Collects log records for the duration of a test.
class LogCapture {
  public:
    LogCapture() {
        olm::CLogMessage::GetInstance().SetSinkForTest([this](int level, const std::string& rec) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(std::to_string(level) + " " + rec);
        });
    }
    // The sink lambda holds this object's address, so it has to be removed before the members are
    // destroyed.
    ~LogCapture() { olm::CLogMessage::GetInstance().SetSinkForTest(nullptr); }
    bool Has(int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& record : m_records) {
            // Including the space keeps level 1 from matching a record that starts with "12 ".
            if (record.rfind(std::to_string(level) + " ", 0) == 0 &&
                record.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const std::string& record : m_records) {
            all += record + "\n";
        }
        return all;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_records;
};

} // namespace config_test
