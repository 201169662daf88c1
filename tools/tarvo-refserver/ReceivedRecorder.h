#pragma once

#include <cstdint>
#include <string>

#include "JsonLineLog.h"

// One message an agent sent, as the server decoded it.
struct stReceivedMessage {
    int64_t nConnection = 0; // the accept number of the connection
    std::string strPeer;     // "127.0.0.1:port"
    uint16_t nFrameType = 0;
    std::string strType;
    int64_t nSeq = 0;
    std::string strUuid;
    int64_t nSafeMode = -1;
    bool bHasObjId = false;
    std::string strObjId;
    std::string strPayload; // decrypted "data"; the login's "data" object as text
    std::string strError;   // the check the message failed, "" when it passed
};

// DIR/received.jsonl: one JSON object a line,
//   {"time": <wall-clock ms>, "conn": N, "peer": "127.0.0.1:port", "frame_type": 12|14,
//    "type": ..., "seq": ..., "uuid": ..., "safe_mode": ..., "obj_id": <string or null>,
//    "payload": <decrypted data text>[, "error": <the check it failed>]}
class CReceivedRecorder {
  public:
    bool Open(const std::string& dir);
    void Record(const stReceivedMessage& message);

  private:
    CJsonLineLog m_log;
};
