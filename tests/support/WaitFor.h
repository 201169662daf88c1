#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarvo_test {

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
// Returns whether it held; tests wrap it in ASSERT_TRUE with a message.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// A fresh empty directory under the system temp dir, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

  private:
    std::string m_path;
};

// Writes `content` to `path`, creating parent directories.
bool WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

} // namespace tarvo_test
