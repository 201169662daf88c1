/*
 * Drives one loopback connection the way an agent would, from raw bytes up to a login. Outgoing
 * messages are encoded with m_context, framed, and written out in full by SendRaw. Incoming bytes
 * collect in m_strPending and pass through m_reader to become frames, and ReadMessage opens the
 * first frame that is not a keep-alive. ReadFrame and ReadRaw share m_strPending, m_nFed and
 * m_reader, so both can be used on one connection. Connect has to succeed before the other calls
 * are of use.
 */
#include "integration/ScriptedAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/RapidJson.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "protocol/Wire.h"

namespace tarvo_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as "wait forever", so a deadline that has passed
// must come out as 0. The cast truncates, so 0.9 ms left also counts as 0.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

CScriptedAgent::CScriptedAgent(bool newMode) {
    m_context.strAppVersion = "9.9.9";
    m_context.strIdentityIp = "127.0.0.1";
    m_context.strDefaultKey = kDefaultKey;
    m_context.bNewMode = newMode;
}

CScriptedAgent::~CScriptedAgent() {
    Close();
}

bool CScriptedAgent::Connect(int port) {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A failed socket() leaves m_fd at -1 and gives false here without calling connect. After a
    // failed connect the descriptor stays open until Close, the next Connect or the destructor.
    return m_fd >= 0 &&
           ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

void CScriptedAgent::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Keeps a second Close, such as the destructor's, from closing a descriptor number the
        // system may have reused.
        m_fd = -1;
    }
    m_strPending.clear();
}

bool CScriptedAgent::SendRaw(const std::string& bytes) {
    std::size_t done = 0;
    // send may take only part of the bytes, say 1000 of 4000, so the loop goes on from done.
    // MSG_NOSIGNAL makes a connection closed by the peer an error return instead of a SIGPIPE that
    // would end the test process.
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CScriptedAgent::SendFrame(uint16_t type, const std::string& body) {
    return SendRaw(CWire::Frame(type, body));
}

bool CScriptedAgent::SendMessage(const std::string& type, const std::string& data,
                                 const std::string& objId) {
    std::string messageType = type;
    std::string body;
    return CProtocol::SerializeWith(m_context, messageType, data, "", body, objId) &&
           SendFrame(CWire::DataFrameType(m_context.bNewMode), body);
}

CScriptedAgent::ReadResult CScriptedAgent::ReadFrame(stWireFrame& frame,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Buffered bytes are tried before the socket, so a second frame from an earlier recv is
        // returned without polling. Only bytes past m_nFed are fed, because the reader already
        // holds the ones before.
        m_nFed += m_reader.Feed(m_strPending.data() + m_nFed, m_strPending.size() - m_nFed);
        stFrame next;
        const CFrameReader::Result result = m_reader.Next(next);
        if (result == CFrameReader::Result::Error) {
            return ReadResult::BadLength;
        }
        if (result != CFrameReader::Result::NeedMore) {
            frame.type = next.nType;
            frame.body.swap(next.strBody);
            if (result == CFrameReader::Result::KeepAlive) {
                // The reader skips a keep-alive's body; the tests look at it.
                frame.body = m_strPending.substr(CFrameReader::kHeaderSize,
                                                 static_cast<std::size_t>(next.nLength));
            }
            // Has to come after the keep-alive copy above, which still reads the body from this
            // buffer.
            m_strPending.erase(0, m_nFed);
            m_nFed = 0;
            return ReadResult::Frame;
        }
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready == 0) {
            return ReadResult::Timeout;
        }
        char chunk[64 * 1024];
        // A failed poll becomes -1 so both calls share the checks below: EINTR retries with the
        // time left, while any other error is reported as Closed, like an orderly close (0).
        const ssize_t n = ready > 0 ? ::recv(m_fd, chunk, sizeof(chunk), 0) : -1;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ReadResult::Closed;
        }
        m_strPending.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string CScriptedAgent::ReadRaw(std::chrono::milliseconds wait, bool& closed) {
    const auto deadline = Clock::now() + wait;
    closed = false;
    std::string bytes;
    // Takes everything not yet returned as a frame, including the part already fed to the reader;
    // the reader is reset because those bytes now belong to the caller.
    bytes.swap(m_strPending);
    m_reader.Reset();
    m_nFed = 0;
    while (RemainingMs(deadline) > 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, RemainingMs(deadline)) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool CScriptedAgent::OpenServerBody(const std::string& body, std::string& envelope) {
    // The arguments are the same in both modes; m_context plays no part.
    return CProtocol::OpenBody(body, false, kDefaultKey, envelope);
}

bool CScriptedAgent::ReadMessage(std::string& type, std::string& data,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    stWireFrame frame;
    // One deadline covers all frames, so a server that sends only keep-alives still runs into the
    // timeout.
    while (ReadFrame(frame, std::chrono::milliseconds(RemainingMs(deadline))) ==
           ReadResult::Frame) {
        if (frame.type == CWire::kKeepAliveFrame) {
            continue;
        }
        std::string envelope;
        type.clear();
        return OpenServerBody(frame.body, envelope) && CProtocol::Deserialize(envelope, type, data);
    }
    return false;
}

bool CScriptedAgent::LogIn(std::string& error) {
    if (!SendMessage(CWire::kLoginType, "{\"version\":\"9.9.9\",\"machine_name\":\"scripted\"}")) {
        error = "cannot send the login";
        return false;
    }
    std::string type;
    std::string data;
    // As long as the server-side waits: a loaded machine may answer late.
    if (!ReadMessage(type, data, std::chrono::seconds(15)) || type != CWire::kLoginResponseType) {
        error = "no login response (got \"" + type + "\")";
        return false;
    }
    rapidjson::Document response;
    response.Parse(data.c_str());
    if (!response.IsObject() || !response.HasMember("sk") || !response["sk"].IsString()) {
        error = "login response without \"sk\": " + data;
        return false;
    }
    // New mode requires "sk" to be present but does not install it. In classic mode it goes into a
    // singleton, so it is held for the whole process and not per agent.
    if (!m_context.bNewMode &&
        !CProtocolKey::GetInstance()->SetProtocolKey(response["sk"].GetString())) {
        error = "the module's key code does not take the server's \"sk\"";
        return false;
    }
    return true;
}

} // namespace tarvo_e2e
