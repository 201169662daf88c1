#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "olm/EventFd.h"
#include "olm/TcpClientSession.h"

namespace tarvo_test {

// A scripted olm::ITcpTransport for tests of everything that drives a
// CTcpClientSession. Thread-safe: a test thread may push bytes while the
// module's thread reads and writes.
//
//   FakeTcpTransport fake;                       // the test owns it
//   session.SetTransportForTest(fake.MakeTransport());
//   fake.SetConnectResult("10.0.0.1", 80, false); // scripted connect failure
//   fake.Push(frameHeader);                       // the peer sends, in chunks
//   fake.Push(frameBody);
//   fake.PushClose();                             // orderly close after those bytes
//   ASSERT_TRUE(fake.WaitForWrites(1, 2s));       // the module wrote something
//   fake.Writes();                                // every successful write, in order
//
// Model of one connection:
// - Connect succeeds unless SetConnectResult / SetDefaultConnectResult say
//   otherwise; every attempt is recorded.
// - Available() is the number of pushed bytes not read yet. Once they are read
//   and PushClose() was called, it reports the orderly close (peerClosed).
// - FailReads(code): Available and Read fail with `code` until the connection
//   is closed. FailWrites / FailNextWrites make Write fail with `code`; a
//   failed write is counted, not recorded. Writes never fail otherwise (a real
//   socket also accepts the first writes after the peer has closed).
// - With EnableReadiness(), ReadinessFd() is an event that is readable while
//   the open connection has unread bytes, a pending close or a read failure,
//   as a socket's descriptor polls; without it there is none (-1).
// - Close() ends the connection: unread bytes, a pending close and a read
//   failure are discarded. Bytes pushed while no connection is open wait for
//   the next connection, so a test may script the server's first words before
//   the module connects.
class FakeTcpTransport : public olm::ITcpTransport {
  public:
    struct Endpoint {
        std::string host;
        int port = 0;
        bool operator==(const Endpoint& other) const {
            return host == other.host && port == other.port;
        }
    };

    FakeTcpTransport();
    ~FakeTcpTransport() override;

    // A transport that forwards to this fake, for handing to a session while the
    // test keeps the fake. The fake must outlive it.
    std::unique_ptr<olm::ITcpTransport> MakeTransport();

    // Connects
    void SetConnectResult(const std::string& host, int port, bool succeeds);
    void SetDefaultConnectResult(bool succeeds);
    std::vector<Endpoint> ConnectAttempts() const;
    int ConnectCount() const; // successful connects
    // While held, Connect records its attempt and then waits until the test
    // releases it, Abort is called or 30 s have passed; it then goes on as scripted.
    void HoldConnects(bool hold);
    int HeldConnectCount() const; // connects waiting now
    int CloseCount() const;       // connections ended by Close

    // The peer
    void Push(const std::string& bytes);
    void PushClose();
    void FailReads(int code = ECONNRESET);
    void FailWrites(bool fail, int code = EPIPE);
    void FailNextWrites(int count, int code = EPIPE);
    std::size_t Pending() const;

    // What the client wrote
    std::vector<std::string> Writes() const;
    std::string WrittenBytes() const;
    std::size_t WriteCount() const;
    int FailedWriteCount() const;
    void ClearWrites();
    // Waits until at least `count` successful writes were recorded.
    bool WaitForWrites(std::size_t count, std::chrono::milliseconds timeout);
    // Called after every successful write, outside the fake's lock, on the
    // writer's thread; it may call Push (to answer) or any other operation.
    void SetOnWrite(std::function<void(const std::string&)> onWrite);

    // Socket details
    void EnableReadiness();
    void SetUserTimeoutResult(bool succeeds);
    int LastUserTimeout() const; // -1 while never set
    void SetLocalAddress(const std::string& ip, int port);

    // olm::ITcpTransport
    bool Connect(const std::string& host, int port) override;
    void Abort() override;
    void Close() override;
    bool IsOpen() const override;
    int Available(bool& peerClosed) override;
    int Read(char* buf, int n) override;
    bool Write(const char* data, std::size_t n) override;
    bool SetUserTimeout(int seconds) override;
    std::string LocalAddress(int& port) const override;
    int LastError() const override;
    int ReadinessFd() const override;

    FakeTcpTransport(const FakeTcpTransport&) = delete;
    FakeTcpTransport& operator=(const FakeTcpTransport&) = delete;

  private:
    void EndConnectionLocked();
    void UpdateReadinessLocked();
    bool NextWriteFailsLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_written;
    std::condition_variable m_released; // HoldConnects(false) or Abort
    // everything below is guarded by m_mutex
    std::map<std::pair<std::string, int>, bool> m_connectResults;
    bool m_defaultConnectResult = true;
    std::vector<Endpoint> m_connectAttempts;
    int m_connectCount = 0;
    bool m_holdConnects = false;
    int m_heldConnects = 0;
    unsigned m_aborts = 0;
    int m_closeCount = 0;
    bool m_open = false;
    std::string m_inbound;
    bool m_closeAfterInbound = false;
    int m_readError = 0;
    bool m_failWrites = false;
    int m_failNextWrites = 0;
    int m_writeError = EPIPE;
    int m_failedWrites = 0;
    std::vector<std::string> m_writes;
    std::function<void(const std::string&)> m_onWrite;
    bool m_userTimeoutResult = true;
    int m_lastUserTimeout = -1;
    std::string m_localIp = "127.0.0.1";
    int m_localPort = 40000;
    int m_lastError = 0;
    olm::CEventFd m_readiness; // not valid() until EnableReadiness
};

} // namespace tarvo_test
