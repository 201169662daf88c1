#pragma once

#include <string>

class CServerKey;

// What the server makes of one login.
struct stLoginAnswer {
    std::string strClientKey;    // the 32 bytes the module sealed as "ck"
    std::string strProtocolKey;  // the key of every later payload, both ways
    std::string strResponseData; // the T_MSG_LOGIN_RSP payload: {"sk":"..."}
    bool bKeyMode = false;       // the login asked to keep the client key
    std::string strProblem;      // a rule the login broke, "" when none
};

// The server half of the key exchange. "ck" opens (RSA-OAEP) to the module's
// 32-byte client key; the server answers with 32 fresh bytes sealed for the
// module as "sk". Both sides then derive the session key: the MD5 digest d of the
// client key followed by client key XOR server bytes, spread so that byte 2j is
// d[j] & 0x0F and byte 2j+1 is d[j] & 0xF0. A login with "key_mode" "1" keeps the
// client key instead. No I/O.
class CLoginExchange {
  public:
    static constexpr std::size_t kKeySize = 32;

    // `loginData` is the "data" object of the login envelope. False with a reason
    // when no answer can be made (no "ck", or it does not open to 32 bytes).
    static bool Answer(const CServerKey& key, const std::string& loginData, bool expectNewMode,
                       stLoginAnswer& answer, std::string& error);

    // The session key for a client key and the server's bytes (both 32 bytes).
    static std::string DeriveSessionKey(const std::string& clientKey,
                                        const std::string& serverPart);
};
