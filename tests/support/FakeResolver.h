#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "olm/Resolver.h"

namespace tarvo_test {

// Answers name lookups from a table and installs itself as the runtime's
// resolver while it lives, so no lookup leaves the machine. A name not in the
// table fails. Any thread may resolve; the destructor waits for lookups in
// progress (a held lookup is let go first).
class FakeResolver : public olm::IResolver {
  public:
    FakeResolver();
    ~FakeResolver() override;
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // The name answers these addresses from now on.
    void Map(const std::string& name, const std::vector<std::string>& addresses);
    // The name fails from now on.
    void Unmap(const std::string& name);
    // While held, every lookup waits (a resolver that does not answer).
    void Hold(bool hold);
    // Lookups of that name so far.
    std::size_t Lookups(const std::string& name);

    bool Resolve(const std::string& host, std::vector<std::string>& addresses,
                 std::string& error) override;

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<std::string>> m_table; // guarded by m_mutex
    std::map<std::string, std::size_t> m_lookups;            // guarded by m_mutex
    bool m_held = false;                                     // guarded by m_mutex
    int m_active = 0;                                        // guarded by m_mutex
};

} // namespace tarvo_test
