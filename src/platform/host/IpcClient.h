#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "common/Export.h"
#include "host/IpcFrameReader.h"
#include "host/IpcWire.h"

// A local client of the host's IPC service (see host/IpcWire.h). Used from one
// thread at a time. Every wait is bounded by the time limit it is given.
class OLM_API CIpcClient {
  public:
    CIpcClient() = default;
    ~CIpcClient();

    // Connects to the socket and introduces itself as `name`; true once the host
    // has accepted it. `error` receives a one-line reason on failure.
    bool Connect(const std::string& socketPath, const std::string& name, int timeoutMs,
                 std::string* error = nullptr);
    // Only opens the connection, without the hello.
    bool ConnectSocket(const std::string& socketPath, std::string* error = nullptr);
    // Sends one message and waits for the host's acknowledgement; `result` gets
    // its result: "queued", or the reason of a refusal (host/IpcWire.h).
    bool Send(const std::string& type, const std::string& data, int timeoutMs,
              std::string* error = nullptr, std::string* result = nullptr);
    // The same with an object id and a queue priority (0..4).
    bool SendObj(const std::string& type, const std::string& data, const std::string& objId,
                 int priority, int timeoutMs, std::string* error = nullptr,
                 std::string* result = nullptr);
    // The next message sent to this client; false on timeout or when the host closed.
    bool Read(IpcFrame& message, int timeoutMs);
    // Asks how the session stands (no hello needed): `state` gets the state's
    // name, `report` the report as JSON or as text.
    bool QueryStatus(bool json, std::string& state, std::string& report, int timeoutMs,
                     std::string* error = nullptr);
    // Writes bytes as they are (tests use it to misbehave).
    bool WriteRaw(const std::string& bytes, int timeoutMs);
    // True when the host closed the connection (seen by the last read).
    bool IsClosed() const { return m_closed; }
    // The errno of the last failed socket connect (0 when it succeeded).
    int ConnectErrno() const { return m_connectErrno; }
    void Close();

    CIpcClient(const CIpcClient&) = delete;
    CIpcClient& operator=(const CIpcClient&) = delete;

  private:
    bool SendFrame(const IpcFrame& frame, int timeoutMs, std::string* error);
    // Numbers the message, sends it and waits for its acknowledgement.
    bool SendAndWait(IpcFrame& frame, int timeoutMs, std::string* error, std::string* result);
    // Reads until a frame arrives; false on timeout, close or a bad frame.
    bool ReadFrame(IpcFrame& frame, int64_t deadlineMs);
    // Waits for the answer `op` (for an ack, the one of `seq`), kept in `answer`.
    bool WaitFor(IpcOp op, uint64_t seq, int timeoutMs, IpcFrame& answer);

    int m_fd = -1;
    bool m_closed = false;
    int m_connectErrno = 0;
    uint64_t m_nextSeq = 1;
    CIpcFrameReader m_reader;
    std::deque<IpcFrame> m_messages; // messages that arrived while waiting for an answer
};
