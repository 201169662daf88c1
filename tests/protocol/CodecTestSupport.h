#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/RapidJson.h"
#include "olm/OpensslInterface.h"
#include "protocol/ProtocolKey.h"
#include "support/LogCapture.h"

namespace codec_test {

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
inline std::string ToString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The runtime's AES-256-ECB on strings (its known answers are in the runtime's
// tests). False when the ciphertext does not unpad under the key.
inline bool RuntimeAes(bool encrypt, const std::string& input, const std::string& key,
                       std::string& out) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    olm::Bytes result;
    if (encrypt) {
        if (!cipher->AesEncryptString(input, key, result)) {
            return false;
        }
        out.assign(result.begin(), result.end());
        return true;
    }
    return cipher->AesDecryptString(olm::Bytes(input.begin(), input.end()), key, out);
}

using tarvo_test::LogCapture;

// Every codec test starts from the key state of a fresh process, with no server
// public key loaded.
class CodecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        olm::RemoveOpensslInterface();
        CProtocolKey::GetInstance()->ResetForTest();
    }
    void TearDown() override {
        CProtocolKey::GetInstance()->ResetForTest();
        olm::RemoveOpensslInterface();
    }

    // A fresh client key as protocol key, as a login installs it.
    static std::string InstallClientKey() {
        CProtocolKey::GetInstance()->CreateProtocolKey();
        return CProtocolKey::GetInstance()->GetProtocolKey();
    }
};

// The members of a JSON object text in order, as (name, value): a string value
// unescaped, any other value as compact JSON. Empty when the text is no object.
inline std::vector<std::pair<std::string, std::string>> MembersInOrder(const std::string& json) {
    std::vector<std::pair<std::string, std::string>> members;
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return members;
    }
    for (const auto& member : doc.GetObject()) {
        std::string value;
        if (member.value.IsString()) {
            value.assign(member.value.GetString(), member.value.GetStringLength());
        } else {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            member.value.Accept(writer);
            value.assign(buffer.GetString(), buffer.GetSize());
        }
        members.emplace_back(member.name.GetString(), value);
    }
    return members;
}

} // namespace codec_test
