#pragma once

#include <string>

class CServerKey;

// What the server reads from one uuid request.
struct stUuidDocument {
    std::string strText;        // the decrypted document, as sent
    std::string strBiosUuid;    // "uuid"
    std::string strCustomUuid;  // "customuuid"
    std::string strMachineName; // "machine_name"
    std::string strProblem;     // a rule the document breaks, "" when none
    std::string strMessageKey;  // the opened message key (for --record-keys only)
};

// The server half of the uuid request: the POST body
// {"version":"1","value":{"key":K,"value":V}} carries K, the Base64 of a
// 32-byte message key sealed for the server (RSA-OAEP), and V, the Base64 of the
// document encrypted under that key with the payload cipher. The document's
// members, their order and their types are checked; a breach is reported as a
// problem, not a refusal. No I/O; nothing throws.
class CUuidRequest {
  public:
    static constexpr std::size_t kMaxDepth = 8;

    // False with a reason when the body cannot be opened to a JSON document.
    static bool Open(const CServerKey& key, const std::string& body, stUuidDocument& out,
                     std::string& error);
};
