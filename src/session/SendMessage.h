#pragma once

#include <cstdint>
#include <string>

// A queued outgoing message.
struct __SendMessage {
    std::string strType;
    std::string strData; // its length is what the buffer's size limit counts
    std::string strTraceId;
    std::string strObjId;
    bool bDropOnDisconnect = false;
    uint64_t nPushClock = 0; // tick clock (ms) when it was queued
    bool bSending = false;   // this copy is the one being sent
    uint64_t nSpoolId = 0;   // its row in the send spool; 0 when not spooled
};

// What to do with the message that was being sent.
enum enMessageOperator {
    MESSAGE_SENT = 0,  // remove it
    MESSAGE_RETRY = 1, // keep it where it is and clear its sending mark
    MESSAGE_DROP = 2,  // remove it and count it as dropped
};
