/*
 * Gives tests a polling wait, a scratch directory tied to an object's lifetime, and whole-file
 * reads and writes in binary mode.
 */
#include "support/WaitFor.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvo_test {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Checked before the deadline, so a zero timeout still gets one try and a condition that
        // came true during the last sleep counts.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer.
    char* made = mkdtemp(templ.data());
    m_path = made ? made : templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps filesystem errors from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace tarvo_test
