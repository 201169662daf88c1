#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/TLV.h"

// The words of the server protocol that both ends spell alike: the frame types,
// the body limit, the 6-byte header as bytes, and the message types the module
// sends or handles itself. The module, the reference server and the tests' agents
// all take them from here. No I/O; nothing throws but std::bad_alloc.
class CWire {
  public:
    static constexpr std::size_t kHeaderBytes = sizeof(stTLV);
    // The largest body either side takes; a negative or larger length ends the
    // connection.
    static constexpr int32_t kMaxBodyBytes = 5242880;

    // Keep-alive, both ways: the module's has no body, the server's may have one.
    static constexpr uint16_t kKeepAliveFrame = 1;
    // From the server, without a body: only noted in the log.
    static constexpr uint16_t kTokenFrame = 2;
    // The module's data frames: classic encoding (also the server's data frames,
    // though the module takes any type but a keep-alive as data) and new mode.
    static constexpr uint16_t kClassicDataFrame = 12;
    static constexpr uint16_t kNewModeDataFrame = 14;

    static constexpr uint16_t DataFrameType(bool newMode) {
        return newMode ? kNewModeDataFrame : kClassicDataFrame;
    }

    static std::string Header(uint16_t type, int32_t length);
    // Header and body in one buffer.
    static std::string Frame(uint16_t type, const std::string& body);
    // The header in the first kHeaderBytes of `bytes`.
    static stTLV DecodeHeader(const char* bytes);

    // Every message type begins so.
    static constexpr char kTypePrefix[] = "T_MSG_";
    // Added to the type of a received message that carries an "obj_id".
    static constexpr char kObjIdSuffix[] = "_WITH_OBJ_ID";

    static constexpr char kLoginType[] = "T_MSG_LOGIN";
    static constexpr char kLoginResponseType[] = "T_MSG_LOGIN_RSP";
    // A local client's message whose payload names the type it leaves under.
    static constexpr char kSubprocessType[] = "T_MSG_SUBPROCESS";
    static constexpr char kOsVersionType[] = "T_MSG_OS_VERSION";
    static constexpr char kPullConfType[] = "T_MSG_PULL_CONF";
    static constexpr char kPullFileConfType[] = "T_MSG_PULL_FILE_CONF";
    static constexpr char kPluginHeartsType[] = "T_MSG_PLUGIN_HEARTS";
    static constexpr char kObjectHeartsType[] = "T_MSG_OBJECT_HEARTS";
    static constexpr char kMsgStatInfoType[] = "T_MSG_MSG_STAT_INFO";
    static constexpr char kIpcEventType[] = "T_MSG_TARVO_IPC_EVENT";
    static constexpr char kNetworkNotifyType[] = "T_MSG_IPC_NETWORK_NOTIFY";
};
