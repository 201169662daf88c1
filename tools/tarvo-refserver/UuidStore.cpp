#include "UuidStore.h"

#include <fstream>

#include <openssl/rand.h>

#include "olm/FileUtil.h"
#include "protocol/RapidJson.h"

namespace {

constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

// A random version-4 uuid in lower-case text.
std::string NewUuid() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return std::string();
    }
    // Puts the version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8:
    // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace

bool CUuidStore::Load(const std::string& dir, std::string& error) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_strPath = dir + "/uuids.json";
    std::ifstream file(m_strPath, std::ios::binary);
    if (!file) {
        return true; // none assigned yet
    }
    std::string text(kMaxFileBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (text.size() > kMaxFileBytes || doc.HasParseError() || !doc.IsObject()) {
        error =
            m_strPath + " is no JSON object of at most " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd() && m_uuids.size() < kMaxEntries; ++it) {
        if (it->value.IsString()) {
            const std::string uuid(it->value.GetString(), it->value.GetStringLength());
            m_uuids[std::string(it->name.GetString(), it->name.GetStringLength())] = uuid;
            m_assigned.insert(uuid);
        }
    }
    return true;
}

std::string CUuidStore::Assign(const std::string& machine) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    const auto known = m_uuids.find(machine);
    if (known != m_uuids.end()) {
        return known->second;
    }
    const std::string uuid = NewUuid();
    if (uuid.empty() || m_uuids.size() >= kMaxEntries) {
        return std::string();
    }
    m_uuids[machine] = uuid;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& entry : m_uuids) {
        writer.Key(entry.first.data(), static_cast<rapidjson::SizeType>(entry.first.size()));
        writer.String(entry.second.data(), static_cast<rapidjson::SizeType>(entry.second.size()));
    }
    writer.EndObject();
    if (!olm::CFileUtil::WriteFileAtomic(m_strPath, std::string(buffer.GetString()) + "\n", 0600)) {
        m_uuids.erase(machine);
        return std::string();
    }
    m_assigned.insert(uuid);
    return uuid;
}

bool CUuidStore::IsAssigned(const std::string& uuid) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_assigned.count(uuid) != 0;
}
