/*
 * Simulates one TCP connection in memory, with the test playing the peer. Pushed bytes gather in
 * m_inbound, from which Available and Read serve the client, while successful writes are appended
 * to m_writes for the test to inspect. One mutex guards the whole state; the methods ending in
 * Locked expect the caller to hold it. Whatever changes the open state, the unread bytes, the
 * pending close or the read error must then call UpdateReadinessLocked, so that a polled
 * descriptor agrees with what Available would report.
 */
#include "support/FakeTcpTransport.h"

#include <algorithm>
#include <cstring>

namespace tarvo_test {

namespace {

// Forwards to a FakeTcpTransport that the test keeps.
class ForwardingTransport : public olm::ITcpTransport {
  public:
    explicit ForwardingTransport(FakeTcpTransport& fake) : m_fake(fake) {}

    bool Connect(const std::string& host, int port) override { return m_fake.Connect(host, port); }
    void Close() override { m_fake.Close(); }
    bool IsOpen() const override { return m_fake.IsOpen(); }
    int Available(bool& peerClosed) override { return m_fake.Available(peerClosed); }
    int Read(char* buf, int n) override { return m_fake.Read(buf, n); }
    bool Write(const char* data, std::size_t n) override { return m_fake.Write(data, n); }
    bool SetUserTimeout(int seconds) override { return m_fake.SetUserTimeout(seconds); }
    std::string LocalAddress(int& port) const override { return m_fake.LocalAddress(port); }
    int LastError() const override { return m_fake.LastError(); }
    int ReadinessFd() const override { return m_fake.ReadinessFd(); }

  private:
    // A reference, not ownership: destroying the forwarder leaves the fake and its records to the
    // test.
    FakeTcpTransport& m_fake;
};

} // namespace

FakeTcpTransport::FakeTcpTransport() = default;
FakeTcpTransport::~FakeTcpTransport() = default;

std::unique_ptr<olm::ITcpTransport> FakeTcpTransport::MakeTransport() {
    return std::make_unique<ForwardingTransport>(*this);
}

void FakeTcpTransport::SetConnectResult(const std::string& host, int port, bool succeeds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectResults[{host, port}] = succeeds;
}

void FakeTcpTransport::SetDefaultConnectResult(bool succeeds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultConnectResult = succeeds;
}

std::vector<FakeTcpTransport::Endpoint> FakeTcpTransport::ConnectAttempts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectAttempts;
}

int FakeTcpTransport::ConnectCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectCount;
}

int FakeTcpTransport::CloseCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closeCount;
}

void FakeTcpTransport::Push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inbound += bytes;
    UpdateReadinessLocked();
}

void FakeTcpTransport::PushClose() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeAfterInbound = true;
    UpdateReadinessLocked();
}

void FakeTcpTransport::FailReads(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readError = code;
    UpdateReadinessLocked();
}

void FakeTcpTransport::FailWrites(bool fail, int code) {
    // Both ways of failing writes share m_writeError, so the code given last applies to either.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failWrites = fail;
    m_writeError = code;
}

void FakeTcpTransport::FailNextWrites(int count, int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNextWrites = count;
    m_writeError = code;
}

std::size_t FakeTcpTransport::Pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inbound.size();
}

std::vector<std::string> FakeTcpTransport::Writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

std::string FakeTcpTransport::WrittenBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const auto& write : m_writes) {
        all += write;
    }
    return all;
}

std::size_t FakeTcpTransport::WriteCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes.size();
}

int FakeTcpTransport::FailedWriteCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failedWrites;
}

void FakeTcpTransport::ClearWrites() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.clear();
}

bool FakeTcpTransport::WaitForWrites(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts what m_writes holds now, so writes dropped by ClearWrites no longer help to reach the
    // count.
    return m_written.wait_for(lock, timeout, [&] { return m_writes.size() >= count; });
}

void FakeTcpTransport::SetOnWrite(std::function<void(const std::string&)> onWrite) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onWrite = std::move(onWrite);
}

void FakeTcpTransport::SetUserTimeoutResult(bool succeeds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userTimeoutResult = succeeds;
}

int FakeTcpTransport::LastUserTimeout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastUserTimeout;
}

void FakeTcpTransport::SetLocalAddress(const std::string& ip, int port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localIp = ip;
    m_localPort = port;
}

void FakeTcpTransport::HoldConnects(bool hold) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdConnects = hold;
    }
    m_released.notify_all();
}

int FakeTcpTransport::HeldConnectCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldConnects;
}

void FakeTcpTransport::Abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A counter instead of a flag: every connect waiting now sees a changed value, and nothing
        // has to be reset for later ones.
        ++m_aborts;
    }
    m_released.notify_all();
}

bool FakeTcpTransport::Connect(const std::string& host, int port) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_open) {
        // Reconnecting without Close counts as a close and drops the old connection's unread
        // bytes. Bytes pushed while nothing was open skip this branch and stay for the new
        // connection.
        EndConnectionLocked();
    }
    m_connectAttempts.push_back({host, port});
    if (m_holdConnects) {
        ++m_heldConnects;
        // Only an abort after this point ends the wait. If m_aborts is 2 here, the wait goes on
        // until it differs from 2, so earlier aborts have no effect. The wait gives up the mutex,
        // which lets the test call in meanwhile.
        const unsigned aborts = m_aborts;
        m_released.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !m_holdConnects || m_aborts != aborts; });
        --m_heldConnects;
    }
    // Looked up after the wait, so a result that the test sets while the connect is held still
    // decides it. An entry for the exact host and port wins over the default.
    auto scripted = m_connectResults.find({host, port});
    bool succeeds = scripted != m_connectResults.end() ? scripted->second : m_defaultConnectResult;
    if (!succeeds) {
        m_lastError = ECONNREFUSED;
        return false;
    }
    m_open = true;
    ++m_connectCount;
    m_lastError = 0;
    UpdateReadinessLocked(); // bytes pushed before the connection
    return true;
}

void FakeTcpTransport::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open) {
        EndConnectionLocked();
    }
}

// Needs m_mutex held and an open connection, or the close count would be wrong. Inbound state ends
// with the connection, but scripted write failures and recorded writes carry over to the next one.
void FakeTcpTransport::EndConnectionLocked() {
    m_open = false;
    ++m_closeCount;
    m_inbound.clear();
    m_closeAfterInbound = false;
    m_readError = 0;
    UpdateReadinessLocked();
}

void FakeTcpTransport::EnableReadiness() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readiness = olm::CEventFd::Open();
    // Bytes or a close may have been pushed before the event existed, so its state is set at once.
    UpdateReadinessLocked();
}

void FakeTcpTransport::UpdateReadinessLocked() {
    // The event stays signalled until its cause is gone: after a partial read of 4 out of 10
    // bytes, 6 remain and it is signalled again. A closed connection is never readable, even with
    // bytes waiting for the next one.
    if (m_open && (!m_inbound.empty() || m_closeAfterInbound || m_readError != 0)) {
        m_readiness.Signal();
    } else {
        m_readiness.Drain();
    }
}

int FakeTcpTransport::ReadinessFd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open && m_readiness.valid() ? m_readiness.get() : -1;
}

bool FakeTcpTransport::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

int FakeTcpTransport::Available(bool& peerClosed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    peerClosed = false;
    // A read failure takes precedence over unread bytes, which stay in m_inbound but cannot be
    // reached until the connection ends and discards them.
    if (!m_open || m_readError) {
        m_lastError = m_open ? m_readError : ENOTCONN;
        return -1;
    }
    if (!m_inbound.empty()) {
        // Limited to the largest 32-bit int, so that a huge backlog cannot turn into a negative
        // count, which would look like a failure.
        return static_cast<int>(std::min<std::size_t>(m_inbound.size(), 0x7fffffff));
    }
    // The close shows only once the bytes are gone: after Push("abc") and PushClose, this gives 3
    // with peerClosed false, then, when all 3 are read, 0 with peerClosed true.
    peerClosed = m_closeAfterInbound;
    return 0;
}

int FakeTcpTransport::Read(char* buf, int n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || m_readError) {
        m_lastError = m_open ? m_readError : ENOTCONN;
        return -1;
    }
    if (!buf || n <= 0) {
        return 0;
    }
    // Takes what is there and never waits. With nothing pending it returns 0, also when no close
    // was pushed, so Available is what tells the two apart.
    std::size_t count = std::min(m_inbound.size(), static_cast<std::size_t>(n));
    std::memcpy(buf, m_inbound.data(), count);
    m_inbound.erase(0, count);
    UpdateReadinessLocked();
    return static_cast<int>(count);
}

bool FakeTcpTransport::NextWriteFailsLocked() {
    // Counted failures are used up first, even while FailWrites is on. After FailNextWrites(2) two
    // writes fail, and the third follows m_failWrites.
    if (m_failNextWrites > 0) {
        --m_failNextWrites;
        return true;
    }
    return m_failWrites;
}

bool FakeTcpTransport::Write(const char* data, std::size_t n) {
    std::function<void(const std::string&)> onWrite;
    std::string bytes(data, n);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The order matters: a write on a closed connection fails before NextWriteFailsLocked
        // runs, so it does not use up a counted failure.
        if (!m_open || NextWriteFailsLocked()) {
            m_lastError = m_open ? m_writeError : ENOTCONN;
            ++m_failedWrites;
            return false;
        }
        m_writes.push_back(bytes);
        // Copied under the lock and called after it is released: the callback may call Push, which
        // locks the same non-recursive mutex and would otherwise deadlock.
        onWrite = m_onWrite;
    }
    m_written.notify_all();
    if (onWrite) {
        onWrite(bytes);
    }
    return true;
}

bool FakeTcpTransport::SetUserTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        return false;
    }
    m_lastUserTimeout = seconds;
    return m_userTimeoutResult;
}

std::string FakeTcpTransport::LocalAddress(int& port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    port = m_open ? m_localPort : 0;
    return m_open ? m_localIp : "";
}

int FakeTcpTransport::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

} // namespace tarvo_test
