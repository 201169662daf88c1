#pragma once

#include <cstdint>
#include <string>

#include "protocol/Wire.h"

// An envelope the module sent, parsed and checked. The module writes exactly
// these members in exactly this order: app, app_version, ip, seq, uuid, version,
// traceId, safe_mode, data, obj_id (only with an object id), type. The login
// carries "safe_mode" 0 and an object as "data"; every other message
// "safe_mode" 1 and a Base64 string. No I/O.
class CInboundEnvelope {
  public:
    // False with a reason when the text is no JSON object. A parsed envelope that
    // breaks the member rules still yields its fields, and Problem() says what
    // is wrong.
    bool Parse(const std::string& text, std::string& error);

    bool IsLogin() const { return m_strType == CWire::kLoginType; }
    const std::string& Type() const { return m_strType; }
    int64_t Seq() const { return m_nSeq; }
    const std::string& Uuid() const { return m_strUuid; }
    int64_t SafeMode() const { return m_nSafeMode; }
    bool HasObjId() const { return m_bHasObjId; }
    const std::string& ObjId() const { return m_strObjId; }
    // The "data" string, or the compact text of the "data" object.
    const std::string& Data() const { return m_strData; }
    bool DataIsObject() const { return m_bDataIsObject; }

    // "" when the envelope follows the rules.
    const std::string& Problem() const { return m_strProblem; }

  private:
    void Check(bool condition, const std::string& problem);

    std::string m_strType;
    int64_t m_nSeq = 0;
    std::string m_strUuid;
    int64_t m_nSafeMode = -1;
    bool m_bHasObjId = false;
    std::string m_strObjId;
    std::string m_strData;
    bool m_bDataIsObject = false;
    std::string m_strProblem;
};
