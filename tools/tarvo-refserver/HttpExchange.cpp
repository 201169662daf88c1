/*
 * Writes one finished HTTP exchange as a single JSON object for the log. The body appears only by
 * its size, while the fault, document and error members are left out when they do not apply.
 */
#include "HttpExchange.h"

#include <map>

#include "olm/StringUtil.h"
#include "protocol/RapidJson.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Peer-given text goes through the runtime's UTF-8 conversion, so every line
// of the log is valid UTF-8 JSON whatever a client sent.
void Member(Writer& writer, const char* key, const std::string& value) {
    // The converted text must stay in a local, because the writer is given its pointer and length.
    const std::string text = olm::CStringUtil::s2s_utf8(value);
    writer.Key(key);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

} // namespace

std::string stHttpExchange::ToJson() const {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("time");
    writer.Int64(nTimeMs);
    Member(writer, "peer", strPeer);
    Member(writer, "scheme", strScheme);
    Member(writer, "method", request.strMethod);
    Member(writer, "target", request.strTarget);
    // Headers by lower-case name; repeated ones joined by ", ".
    std::map<std::string, std::string> headers;
    // Two headers "accept: a" and "accept: b" become "a, b". An empty value so far gets no
    // separator, and the map puts the names in sorted order.
    for (const auto& header : request.headers) {
        std::string& value = headers[header.first];
        value += value.empty() ? header.second : ", " + header.second;
    }
    writer.Key("headers");
    writer.StartObject();
    for (const auto& header : headers) {
        Member(writer, header.first.c_str(), header.second);
    }
    writer.EndObject();
    writer.Key("body_size");
    writer.Uint64(request.strBody.size());
    writer.Key("status");
    writer.Int(nStatus);
    if (!strFault.empty()) {
        Member(writer, "fault", strFault);
    }
    // Decided by the flag and not by the text, so a document that is present but empty is still
    // logged.
    if (bHasDocument) {
        Member(writer, "document", strDocument);
    }
    if (!strError.empty()) {
        Member(writer, "error", strError);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}
