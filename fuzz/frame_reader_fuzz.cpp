// The session's frame reader fed arbitrary bytes in arbitrary fragments: the first
// input byte picks the fragment size (1..256), the rest is what the server sends.
// One fragment more becomes readable before each pass of the network loop, and the
// server closes once everything was sent. Beside the sanitizers the target checks
// what the loop must do whatever the bytes are: every complete keep-alive is
// answered once, an out-of-range length ends the connection as one read error, and
// no more frames reach the dispatch thread than complete data frames arrived.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "RsaKeyPair.h"
#include "common/Singleton.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "olm/TcpClientSession.h"
#include "olm/TimerEvent.h"
#include "olm/ToolUtil.h"
#include "session/NetWork.h"

namespace {

constexpr int32_t kMaxBodyBytes = 5242880;
constexpr std::size_t kMaxInputBytes = 64 * 1024;
const std::string kKeepAliveAnswer("\x00\x01\x00\x00\x00\x00", 6);

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The server's side of one connection: bytes become readable a fragment at a time;
// writes are kept only as a count of keep-alive answers.
class FragmentTransport : public olm::ITcpTransport {
  public:
    void Start(const std::string& bytes, std::size_t fragment) {
        m_bytes = bytes;
        m_fragment = fragment;
        m_visible = 0;
        m_read = 0;
        m_aliveAnswers = 0;
    }
    // Makes the next fragment readable; false once everything is.
    bool RevealNext() {
        if (m_visible == m_bytes.size()) {
            return false;
        }
        m_visible = std::min(m_bytes.size(), m_visible + m_fragment);
        return true;
    }
    std::size_t Unread() const { return m_visible - m_read; }
    int AliveAnswers() const { return m_aliveAnswers; }

    bool Connect(const std::string&, int) override {
        m_open = true;
        return true;
    }
    void Close() override { m_open = false; }
    bool IsOpen() const override { return m_open; }
    int Available(bool& peerClosed) override {
        // The server closes after its last byte.
        peerClosed = m_open && m_visible == m_bytes.size() && m_read == m_visible;
        return m_open ? static_cast<int>(Unread()) : 0;
    }
    int Read(char* buf, int n) override {
        if (!m_open || n < 0) {
            return m_open ? -1 : 0;
        }
        const std::size_t count = std::min(Unread(), static_cast<std::size_t>(n));
        m_bytes.copy(buf, count, m_read);
        m_read += count;
        return static_cast<int>(count);
    }
    bool Write(const char* data, std::size_t n) override {
        if (std::string(data, n) == kKeepAliveAnswer) {
            ++m_aliveAnswers;
        }
        return m_open;
    }
    bool SetUserTimeout(int) override { return true; }
    std::string LocalAddress(int& port) const override {
        port = 40000;
        return "10.1.2.3";
    }

  private:
    std::string m_bytes;
    std::size_t m_fragment = 1;
    std::size_t m_visible = 0; // bytes the server has sent so far
    std::size_t m_read = 0;
    bool m_open = false;
    int m_aliveAnswers = 0;
};

// Hands the session a transport that forwards to the one the target keeps.
class ForwardingTransport : public olm::ITcpTransport {
  public:
    explicit ForwardingTransport(FragmentTransport& target) : m_target(target) {}
    bool Connect(const std::string& host, int port) override {
        return m_target.Connect(host, port);
    }
    void Close() override { m_target.Close(); }
    bool IsOpen() const override { return m_target.IsOpen(); }
    int Available(bool& peerClosed) override { return m_target.Available(peerClosed); }
    int Read(char* buf, int n) override { return m_target.Read(buf, n); }
    bool Write(const char* data, std::size_t n) override { return m_target.Write(data, n); }
    bool SetUserTimeout(int seconds) override { return m_target.SetUserTimeout(seconds); }
    std::string LocalAddress(int& port) const override { return m_target.LocalAddress(port); }

  private:
    FragmentTransport& m_target;
};

// Timers that never fire, so no timer thread runs beside the loop.
class StillTimers : public olm::ITimerService {
  public:
    unsigned long Start(olm::CTimerEvent*, unsigned long) override { return ++m_nextId; }
    void Kill(unsigned long) override {}

  private:
    std::atomic<unsigned long> m_nextId{0};
};

// What the loop must have done with `bytes`, worked out from the frame headers.
struct Expected {
    int aliveAnswers = 0;
    int dataFrames = 0;
    bool readError = false;
};

uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

Expected ExpectedFor(const std::string& bytes) {
    Expected expected;
    std::size_t at = 0;
    while (bytes.size() - at >= 6) {
        const unsigned type = (static_cast<unsigned char>(bytes[at]) << 8) |
                              static_cast<unsigned char>(bytes[at + 1]);
        const auto length = static_cast<int32_t>(BigEndian32(bytes, at + 2));
        at += 6;
        if (length == 0) {
            continue;
        }
        if (length < 0 || length > kMaxBodyBytes) {
            expected.readError = true;
            break;
        }
        if (bytes.size() - at < static_cast<std::size_t>(length)) {
            break; // the body never completes
        }
        at += static_cast<std::size_t>(length);
        if (type == 1) {
            ++expected.aliveAnswers;
        } else {
            ++expected.dataFrames;
        }
    }
    return expected;
}

struct Session {
    FragmentTransport transport;
    std::unique_ptr<CNetWork> net;
};

std::string& AppDir() {
    static std::string dir;
    return dir;
}

void RemoveAppDir() {
    std::error_code ignored;
    std::filesystem::remove_all(AppDir(), ignored);
}

// Every Connect rewrites the history cache with an fsync; on tmpfs that costs
// little, which keeps the executions per second up.
std::string MakeAppDir() {
    std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          "/frame-reader-fuzz.XXXXXX";
    const char* dir = ::mkdtemp(&pattern[0]);
    Require(dir != nullptr);
    const std::string app = dir;
    AppDir() = app;
    std::atexit(RemoveAppDir);
    Require(::mkdir((app + "/conf").c_str(), 0700) == 0);
    std::ofstream(app + "/conf/network_config") << "t_srv_domain=127.0.0.1\n"
                                                   "t_srv_port=9000\n"
                                                   "verify_uuid=0\n"
                                                   "new_mode=0\n";
    // No login is queued without a server key to seal its client key for.
    CRsaKeyPair serverKey;
    Require(serverKey.Generate(2048));
    std::ofstream(app + "/conf/server_public.pem") << serverKey.PublicKeyPem();
    return app;
}

Session& TheSession() {
    static Session* session = [] {
        olm::SetTimerServiceForTest(new StillTimers);
        olm::CToolUtil::SetApplicationDirPath(MakeAppDir());
        CSingleton<CConfig>::SetInstanceForTest(new CConfig);
        CSingleton<CGlobalDomainConfig>::SetInstanceForTest(new CGlobalDomainConfig);
        CNetWork::ResetProcessStateForTest();
        auto* s = new Session;
        s->net = std::make_unique<CNetWork>(false);
        s->net->TcpSessionForTest().SetTransportForTest(
            std::make_unique<ForwardingTransport>(s->transport));
        return s;
    }();
    return *session;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInputBytes) {
        return 0;
    }
    Session& session = TheSession();
    CNetWork& net = *session.net;
    const std::size_t fragment = std::size_t(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    session.transport.Start(bytes, fragment);
    Require(net.Connect());

    const uint32_t errorsBefore = net.RecvErrCountForTest();
    // Passes until every byte was sent and a pass read nothing more. A pass reads
    // at least one frame while complete ones are there, so this ends.
    bool revealed = true;
    std::size_t unreadBefore = 0;
    do {
        revealed = session.transport.RevealNext();
        unreadBefore = session.transport.Unread();
        net.RunLoopOnce(1);
    } while (net.IsConnect() && (revealed || session.transport.Unread() != unreadBefore));

    const Expected expected = ExpectedFor(bytes);
    Require(session.transport.AliveAnswers() == expected.aliveAnswers);
    Require(net.RecvErrCountForTest() - errorsBefore == (expected.readError ? 1u : 0u));
    Require(net.RecvMsgCountForTest() <= static_cast<uint64_t>(expected.dataFrames));
    net.DisConnect(false);
    return 0;
}
