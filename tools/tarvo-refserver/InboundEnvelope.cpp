#include "InboundEnvelope.h"

#include <optional>
#include <vector>

#include "common/JsonDepth.h"
#include "protocol/RapidJson.h"

namespace {

// Writing a value back out recurses once per level, so deep documents are refused.
constexpr int kMaxDepth = 64;

// Joins the names in the order they were sent, so {"app":1,"seq":2} gives "app,seq". A name sent
// twice appears twice and so fails the comparison.
std::string MemberOrder(const rapidjson::Value& object) {
    std::string order;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        order += order.empty() ? "" : ",";
        order.append(it->name.GetString(), it->name.GetStringLength());
    }
    return order;
}

std::string ExpectedOrder(bool withObjId) {
    return withObjId ? "app,app_version,ip,seq,uuid,version,traceId,safe_mode,data,obj_id,type"
                     : "app,app_version,ip,seq,uuid,version,traceId,safe_mode,data,type";
}

// Writes the value without white space, so {"a": 1} becomes {"a":1}; the text can differ from the
// bytes that were sent.
std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

// Only the first failed check is kept, so the order of the calls in Parse decides which problem is
// reported.
void CInboundEnvelope::Check(bool condition, const std::string& problem) {
    if (!condition && m_strProblem.empty()) {
        m_strProblem = problem;
    }
}

bool CInboundEnvelope::Parse(const std::string& text, std::string& error) {
    *this = CInboundEnvelope();
    if (JsonNestsDeeperThan(text, kMaxDepth)) {
        error = "envelope nests too deep";
        return false;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "envelope is no JSON object";
        return false;
    }
    m_strType = FindStringMember(doc, "type").value_or("");
    m_strUuid = FindStringMember(doc, "uuid").value_or("");
    const std::optional<std::string> objId = FindStringMember(doc, "obj_id");
    m_bHasObjId = objId.has_value();
    m_strObjId = objId.value_or("");
    const auto seq = doc.FindMember("seq");
    const bool seqIsInt = seq != doc.MemberEnd() && seq->value.IsInt();
    m_nSeq = seqIsInt ? seq->value.GetInt() : 0;
    const auto safe = doc.FindMember("safe_mode");
    if (safe != doc.MemberEnd() && safe->value.IsInt()) {
        m_nSafeMode = safe->value.GetInt();
    }
    const auto data = doc.FindMember("data");
    if (data != doc.MemberEnd() && data->value.IsString()) {
        m_strData.assign(data->value.GetString(), data->value.GetStringLength());
    } else if (data != doc.MemberEnd() && data->value.IsObject()) {
        m_bDataIsObject = true;
        m_strData = Compact(data->value);
    }

    const std::string order = MemberOrder(doc);
    Check(order == ExpectedOrder(m_bHasObjId), "members out of order: " + order);
    Check(FindStringMember(doc, "app") == "Morrowkit", "\"app\" is not Morrowkit");
    Check(FindStringMember(doc, "version") == "1.0", "\"version\" is not 1.0");
    Check(seqIsInt, "\"seq\" is no 32-bit number");
    Check(!m_strType.empty(), "no \"type\"");
    if (IsLogin()) {
        Check(m_nSafeMode == 0, "login with \"safe_mode\" other than 0");
        Check(m_bDataIsObject, "login \"data\" is no object");
        Check(!m_bHasObjId, "login with \"obj_id\"");
    } else {
        Check(m_nSafeMode == 1, "\"safe_mode\" is not 1");
        Check(!m_bDataIsObject && !m_strData.empty(), "\"data\" is no non-empty string");
    }
    return true;
}
