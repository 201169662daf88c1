/*
 * Answers one login in a fixed order: parse the data, open the client key from "ck", draw and seal
 * the server's part, then choose the protocol key and build the response. Input that cannot be
 * answered ends the work early with a reason. A login that can be answered but breaks a rule still
 * gets its answer, and LoginProblem's text goes along in strProblem.
 */
#include "LoginExchange.h"

#include <openssl/rand.h>

#include "ServerKey.h"
#include "olm/AlgorithmUtil.h"
#include "protocol/RapidJson.h"
#include "protocol/SessionKey.h"

namespace {

// Joins the last `count` member names with commas, in document order. With 5 members and a count
// of 2, indexes 3 and 4 pass the test; an object with fewer members than `count` gives all its
// names.
std::string LastMembers(const rapidjson::Value& object, std::size_t count) {
    std::string names;
    const std::size_t size = object.MemberCount();
    std::size_t index = 0;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it, ++index) {
        if (index + count >= size) {
            names += names.empty() ? "" : ",";
            names.append(it->name.GetString(), it->name.GetStringLength());
        }
    }
    return names;
}

// The mode is compared first, so a login of the wrong mode is reported as that and not as a wrong
// tail.
std::string LoginProblem(const rapidjson::Value& login, bool keyMode, bool expectNewMode) {
    if (keyMode != expectNewMode) {
        return expectNewMode ? "new-mode login without \"key_mode\":\"1\""
                             : "classic login with \"key_mode\"";
    }
    const std::string tail = keyMode ? LastMembers(login, 2) : LastMembers(login, 1);
    if (tail != (keyMode ? "ck,key_mode" : "ck")) {
        return "login does not end with " + std::string(keyMode ? "ck,key_mode" : "ck");
    }
    return std::string();
}

std::string ResponseData(const std::string& sk) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("sk");
    writer.String(sk.data(), static_cast<rapidjson::SizeType>(sk.size()));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

std::string CLoginExchange::DeriveSessionKey(const std::string& clientKey,
                                             const std::string& serverPart) {
    return CSessionKey::Derive(clientKey, serverPart);
}

bool CLoginExchange::Answer(const CServerKey& key, const std::string& loginData, bool expectNewMode,
                            stLoginAnswer& answer, std::string& error) {
    rapidjson::Document login;
    login.Parse<rapidjson::kParseIterativeFlag>(loginData.data(), loginData.size());
    if (login.HasParseError() || !login.IsObject()) {
        error = "login data is no JSON object";
        return false;
    }
    const auto ck = login.FindMember("ck");
    if (ck == login.MemberEnd() || !ck->value.IsString()) {
        error = "login without a string \"ck\"";
        return false;
    }
    const std::string sealed = olm::CAlgorithmUtil::fromBase64(
        std::string(ck->value.GetString(), ck->value.GetStringLength()));
    CServerKey::Bytes clientKey;
    // The length is checked as well as the opening, because DeriveSessionKey takes two parts of 32
    // bytes.
    if (sealed.empty() ||
        !key.OpenSealed(CServerKey::Bytes(sealed.begin(), sealed.end()), clientKey) ||
        clientKey.size() != kKeySize) {
        error = "\"ck\" does not open to a 32-byte client key";
        return false;
    }
    CServerKey::Bytes serverPart(kKeySize);
    CServerKey::Bytes sealedPart;
    // The server's part is drawn and sealed in both modes, so the response carries "sk" even when
    // the client key is kept.
    if (RAND_bytes(serverPart.data(), static_cast<int>(serverPart.size())) != 1 ||
        !key.SealForModule(serverPart, sealedPart)) {
        error = "cannot seal the server's key part";
        return false;
    }
    const auto keyMode = login.FindMember("key_mode");
    // Cleared only now, so a failed call leaves the caller's answer untouched.
    answer = stLoginAnswer();
    answer.bKeyMode = keyMode != login.MemberEnd() && keyMode->value.IsString() &&
                      std::string(keyMode->value.GetString()) == "1";
    answer.strClientKey.assign(clientKey.begin(), clientKey.end());
    answer.strProtocolKey =
        answer.bKeyMode ? answer.strClientKey
                        : DeriveSessionKey(answer.strClientKey,
                                           std::string(serverPart.begin(), serverPart.end()));
    answer.strResponseData = ResponseData(olm::CAlgorithmUtil::toBase64(sealedPart));
    answer.strProblem = LoginProblem(login, answer.bKeyMode, expectNewMode);
    return true;
}
