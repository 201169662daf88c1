#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "olm/OpensslInterface.h"
#include "protocol/ProtocolKey.h"
#include "protocol/RapidJson.h"
#include "support/LogCapture.h"

namespace codec_test {

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
inline std::string ToString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// AES-256-ECB through EVP directly, independent of the code under test. False when
// the ciphertext does not unpad under the key.
inline bool ReferenceAes(bool encrypt, const std::string& input, const std::string& key,
                         std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || key.size() < 32 ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                          encrypt ? 1 : 0) != 1) {
        return false;
    }
    std::string result(input.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(&result[0]);
    int updated = 0, finished = 0;
    if (EVP_CipherUpdate(ctx.get(), buffer, &updated,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), buffer + updated, &finished) != 1) {
        return false;
    }
    result.resize(static_cast<std::size_t>(updated + finished));
    out.swap(result);
    return true;
}

inline std::string ReferenceMd5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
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
