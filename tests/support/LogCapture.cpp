/*
 * Registers a callback with the CLogMessage singleton and stores what it receives in m_records
 * under m_mutex. The query methods work on the copy made by Records(), so a search never holds the
 * lock and logging threads can go on adding records meanwhile.
 */
#include "support/LogCapture.h"

#include "olm/LogMessage.h"

namespace tarvo_test {

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

LogCapture::LogCapture() {
    // The callback captures this, so the object has to stay at one address while it is installed;
    // copying is deleted for that reason.
    olm::CLogMessage::GetInstance().SetSinkForTest([this](int level, const std::string& record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.emplace_back(level, record);
    });
}

LogCapture::~LogCapture() {
    olm::CLogMessage::GetInstance().SetSinkForTest(nullptr);
}

std::vector<LogCapture::Record> LogCapture::Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<std::string> LogCapture::Lines(const std::string& filter) {
    std::vector<std::string> lines;
    for (const Record& record : Records()) {
        // An empty filter is found at position 0 of any text, which is how Lines() returns all
        // records.
        if (record.second.find(filter) != std::string::npos) {
            lines.push_back(std::to_string(record.first) + " " + record.second);
        }
    }
    return lines;
}

std::string LogCapture::All() {
    std::string all;
    for (const std::string& line : Lines()) {
        all += line + "\n";
    }
    return all;
}

std::size_t LogCapture::Count() {
    return Records().size();
}

bool LogCapture::Has(int level, const std::string& text) {
    for (const Record& record : Records()) {
        if (record.first == level && record.second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::size_t LogCapture::CountEndingWith(int level, const std::string& text) {
    std::size_t count = 0;
    for (const Record& record : Records()) {
        if (record.first == level && EndsWith(record.second, text)) {
            ++count;
        }
    }
    return count;
}

} // namespace tarvo_test
