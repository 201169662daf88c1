#include "UuidRequest.h"

#include <vector>

#include "ServerKey.h"
#include "WireCodec.h"
#include "common/JsonDepth.h"
#include "olm/AlgorithmUtil.h"
#include "protocol/RapidJson.h"

namespace {

constexpr std::size_t kMessageKeySize = 32;

struct stMember {
    const char* name;
    bool isString; // else an integer (or, for "machine_info", an object)
};

// The order matters here and in kMachineInfo: both tables are joined into the text that the
// received names are compared with, so moving an entry changes what is accepted without a problem.
const stMember kDocument[] = {{"uuid", true},
                              {"customuuid", true},
                              {"machine_name", true},
                              {"machine_info", false},
                              {"client_version", true}};

const char* const kMachineInfo[] = {"system-uuid",
                                    "system-serial-number",
                                    "system-manufacturer",
                                    "vendor",
                                    "chassis-asset-tag",
                                    "system-version",
                                    "cloud-type",
                                    "instance-id",
                                    "micro_vm_sandbox_id",
                                    "ip",
                                    "mac",
                                    "port"};

// Joins the member names with commas in the order they were sent. Comparing this one text catches
// missing, extra, repeated and reordered members together: {"value":..,"version":..} gives
// "value,version", which differs from "version,value".
std::string Names(const rapidjson::Value& object) {
    std::string names;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        names += names.empty() ? "" : ",";
        names.append(it->name.GetString(), it->name.GetStringLength());
    }
    return names;
}

bool ParseObject(const std::string& text, rapidjson::Document& doc) {
    // The depth is checked on the raw text, before a tree is built from it. The iterative parser
    // then keeps nesting off the call stack.
    if (JsonNestsDeeperThan(text.data(), text.size(), CUuidRequest::kMaxDepth)) {
        return false;
    }
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

// The members of "machine_info" in their order; "micro_vm_sandbox_id" only
// when present.
std::string MachineInfoProblem(const rapidjson::Value& info) {
    std::string expected;
    for (const char* name : kMachineInfo) {
        // The optional name is expected only if the object has it, and then at its place between
        // "instance-id" and "ip"; anywhere else it is still a problem.
        if (std::string(name) != "micro_vm_sandbox_id" || info.HasMember(name)) {
            expected += expected.empty() ? name : std::string(",") + name;
        }
    }
    if (Names(info) != expected) {
        return "machine_info members are " + Names(info) + ", expected " + expected;
    }
    // Values are checked after the names, and the first wrong one is reported. "port" must be an
    // integer that fits an int, so "port":"80" is a problem; the other members must be strings.
    for (auto it = info.MemberBegin(); it != info.MemberEnd(); ++it) {
        const bool port = std::string(it->name.GetString()) == "port";
        if (port ? !it->value.IsInt() : !it->value.IsString()) {
            return std::string("machine_info member ") + it->name.GetString() +
                   (port ? " is no integer" : " is no string");
        }
    }
    return std::string();
}

std::string DocumentProblem(const rapidjson::Value& doc) {
    std::string expected;
    for (const stMember& member : kDocument) {
        expected += expected.empty() ? member.name : std::string(",") + member.name;
    }
    if (Names(doc) != expected) {
        return "document members are " + Names(doc) + ", expected " + expected;
    }
    for (const stMember& member : kDocument) {
        const rapidjson::Value& value = doc[member.name];
        if (member.isString ? !value.IsString() : !value.IsObject()) {
            return std::string(member.name) + (member.isString ? " is no string" : " is no object");
        }
    }
    // Reached only when "machine_info" is known to be an object, which the member walk there
    // needs.
    return MachineInfoProblem(doc["machine_info"]);
}

} // namespace

bool CUuidRequest::Open(const CServerKey& key, const std::string& body, stUuidDocument& out,
                        std::string& error) {
    rapidjson::Document envelope;
    if (!ParseObject(body, envelope)) {
        error = "the body is no JSON object";
        return false;
    }
    const auto value = envelope.FindMember("value");
    if (Names(envelope) != "version,value" || FindStringMember(envelope, "version") != "1" ||
        value == envelope.MemberEnd() || !value->value.IsObject() ||
        Names(value->value) != "key,value" || !value->value["key"].IsString() ||
        !value->value["value"].IsString()) {
        error = "the body is not {\"version\":\"1\",\"value\":{\"key\":...,\"value\":...}}";
        return false;
    }
    const std::string sealed =
        olm::CAlgorithmUtil::fromBase64(FindStringMember(value->value, "key").value_or(""));
    CServerKey::Bytes messageKey;
    if (sealed.empty() ||
        !key.OpenSealed(CServerKey::Bytes(sealed.begin(), sealed.end()), messageKey) ||
        messageKey.size() != kMessageKeySize) {
        error = "the sealed key does not open to a 32-byte message key";
        return false;
    }
    out = stUuidDocument();
    out.strMessageKey.assign(messageKey.begin(), messageKey.end());
    if (!CWireCodec::DecryptPayload(std::string(messageKey.begin(), messageKey.end()),
                                    FindStringMember(value->value, "value").value_or(""),
                                    out.strText)) {
        error = "the document does not decrypt under the message key";
        return false;
    }
    rapidjson::Document doc;
    if (!ParseObject(out.strText, doc)) {
        error = "the decrypted document is no JSON object";
        return false;
    }
    out.strBiosUuid = FindStringMember(doc, "uuid").value_or("");
    out.strCustomUuid = FindStringMember(doc, "customuuid").value_or("");
    out.strMachineName = FindStringMember(doc, "machine_name").value_or("");
    out.strProblem = DocumentProblem(doc);
    return true;
}
