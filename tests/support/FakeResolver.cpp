/*
 * Resolves names from a table under one mutex and can hold lookups back. Resolve counts a lookup,
 * waits while held and then reads the table; Hold and the destructor wake the waiting threads
 * through the same condition variable.
 */
#include "support/FakeResolver.h"

namespace tarvo_test {

FakeResolver::FakeResolver() {
    olm::SetResolverForTest(this);
}

FakeResolver::~FakeResolver() {
    // Uninstalled first, so that waiting for m_active to reach 0 is not prolonged by new lookups.
    olm::SetResolverForTest(nullptr);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_active == 0; });
}

void FakeResolver::Map(const std::string& name, const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table[name] = addresses;
}

void FakeResolver::Unmap(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table.erase(name);
}

void FakeResolver::Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = hold;
    m_changed.notify_all();
}

std::size_t FakeResolver::Lookups(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lookups[name];
}

bool FakeResolver::Resolve(const std::string& host, std::vector<std::string>& addresses,
                           std::string& error) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_active;
    // Counted before the wait, so a test can see that a held lookup has arrived.
    ++m_lookups[host];
    m_changed.wait(lock, [this] { return !m_held; });
    --m_active;
    m_changed.notify_all();
    // Read after the wait, so a Map or Unmap made during the hold takes effect.
    const auto found = m_table.find(host);
    if (found == m_table.end()) {
        error = "no such name (fake resolver)";
        return false;
    }
    addresses = found->second;
    return true;
}

} // namespace tarvo_test
