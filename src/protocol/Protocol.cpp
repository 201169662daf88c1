#include "protocol/Protocol.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "common/JsonDepth.h"
#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/Config.h"
#include "olm/AlgorithmUtil.h"
#include "olm/LogMessage.h"
#include "olm/OpensslInterface.h"
#include "olm/StringUtil.h"
#include "olm/ZipUtil.h"
#include "protocol/ProtocolKey.h"
#include "protocol/RapidJson.h"
#include "protocol/SimpleJson.h"
#include "protocol/Wire.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const char kLogSource[] = "Protocol";
// Views, so that comparing a type with them starts with the lengths.
constexpr std::string_view kLoginType = CWire::kLoginType;
constexpr std::string_view kSubprocessType = CWire::kSubprocessType;
constexpr const char* kObjIdSuffix = CWire::kObjIdSuffix;
constexpr const char* kTypePrefix = CWire::kTypePrefix;

constexpr int kTypeScanPasses = 4;
constexpr std::size_t kParseChunkBytes = 1024;
constexpr std::size_t kWriteBufferBytes = 256;
constexpr std::size_t kSeqDigits = 11; // "-2147483648"
// Deeper documents are refused before parsing: parsing and writing them back
// recurse once per level.
constexpr int kMaxJsonDepth = 256;

using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator>;
using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t SkipSpace(const std::string& text, std::size_t pos) {
    while (pos < text.size() && IsSpace(text[pos])) {
        ++pos;
    }
    return pos;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || LowerAscii(text[i]) != LowerAscii(prefix[i])) {
            return false;
        }
    }
    return true;
}

// "data" with its quotes, the four letters in any case, starting at pos.
bool IsDataKeyAt(const std::string& text, std::size_t pos) {
    static const char kLetters[] = "data";
    if (pos + 6 > text.size() || text[pos] != '"' || text[pos + 5] != '"') {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (LowerAscii(text[pos + 1 + i]) != kLetters[i]) {
            return false;
        }
    }
    return true;
}

// Whether the text holds more than `limit` opening brackets: only then can it nest
// deeper than that. Counting is much cheaper than the depth scan, and envelopes
// (long Base64 strings) hold few brackets; 16 bytes a step where the processor
// has SSE2 (every x86-64 does).
bool MayNestDeeperThan(const std::string& text, int limit) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t brackets = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i brace = _mm_set1_epi8('{');
    const __m128i bracket = _mm_set1_epi8('[');
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, bracket))));
        for (; hits != 0; hits &= hits - 1) { // rarely taken: no population count needed
            ++brackets;
        }
    }
#endif
    for (; i < size; ++i) {
        brackets +=
            static_cast<std::size_t>(data[i] == '{') + static_cast<std::size_t>(data[i] == '[');
    }
    return brackets > static_cast<std::size_t>(limit);
}

bool ParseObject(const std::string& text, JsonDocument& doc) {
    if (MayNestDeeperThan(text, kMaxJsonDepth) && JsonNestsDeeperThan(text, kMaxJsonDepth)) {
        return false;
    }
    doc.Parse(text.data(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

bool WriteCompact(const JsonValue& value, std::string& out) {
    rapidjson::StringBuffer buffer(nullptr, kWriteBufferBytes);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!value.Accept(writer)) {
        return false;
    }
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// The login payload with "ck" (and in new mode "key_mode") as its last members.
// The payload must be a JSON object: it is embedded raw.
bool BuildLoginData(const std::string& payload, bool newMode, std::string& out) {
    JsonDocument doc;
    if (!ParseObject(payload, doc)) {
        return false;
    }
    // ParseObject accepted the text, so the last closing brace is the root's own and exists; only
    // white space can follow it, and that is dropped.
    const std::size_t closing = payload.find_last_of('}');
    // The key is created only after the payload has passed, so a malformed payload never gets as
    // far as creating one.
    const std::string ck = CProtocolKey::GetInstance()->CreateProtocolKey();
    if (ck.empty()) {
        return false; // no login leaves without a sealed client key
    }
    // {"a":1} becomes {"a":1,"ck":"..."}, while {} becomes {"ck":"..."}: a comma with no member
    // before it would break the JSON.
    out.assign(payload, 0, closing);
    if (!doc.ObjectEmpty()) {
        out += ',';
    }
    out += "\"ck\":\"";
    out += ck; // Base64: nothing to escape
    out += '"';
    if (newMode) {
        out += ",\"key_mode\":\"1\"";
    }
    out += '}';
    return true;
}

// `out` becomes the Base64 text of the bytes, in its own storage.
void WriteBase64(const unsigned char* bytes, std::size_t length, std::string& out) {
    out.resize(olm::CAlgorithmUtil::Base64Length(length));
    out.resize(olm::CAlgorithmUtil::toBase64(bytes, length, &out[0]));
}

// Buffers the codec keeps per thread between messages, so that a message costs no
// allocation for them; given back after a large message.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

template <typename Buffer> void GiveBackIfLarge(Buffer& buffer) {
    if (buffer.capacity() > kKeptBufferBytes) {
        Buffer().swap(buffer);
    }
}

// The protocol key, in a buffer the thread keeps (no allocation and, while the
// key stays the same, no lock a message).
const std::string& ProtocolKey() {
    thread_local std::string key;
    thread_local uint64_t version = 0;
    CProtocolKey::GetInstance()->CopyProtocolKey(key, version);
    return key;
}

const unsigned char* BytesOf(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

// AES under the protocol key: the bytes behind EncryptData's Base64.
bool SealWithProtocolKey(const char* plaintext, std::size_t length, olm::Bytes& out) {
    const std::string& key = ProtocolKey();
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    if (key.empty() || cipher == nullptr ||
        !cipher->AesEncryptBytes(BytesOf(plaintext), length, key, out) || out.empty()) {
        OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "EncryptData Fail");
        return false;
    }
    return true;
}

// The sealed "data" of a message other than the login, before its Base64. Sets
// innerType for a subprocess payload that carries one.
bool SealPayload(const std::string& type, const std::string& data, bool newMode,
                 std::string& innerType, olm::Bytes& out) {
    std::string inner;
    if (type == kSubprocessType) {
        innerType = CProtocol::ScanInnerType(data);
        inner = CProtocol::ExtractNestedData(data);
    }
    // Valid text (the usual case) is encrypted where it lies, without a copy.
    const std::string& source = inner.empty() ? data : inner;
    std::string repaired;
    if (!olm::CStringUtil::IsValidUtf8(source)) {
        repaired = olm::CStringUtil::s2s_utf8(source);
    }
    const std::string& payload = repaired.empty() ? source : repaired;
    if (newMode) {
        // Kept at its largest size: a message compresses into room already there.
        thread_local std::string compressed;
        std::size_t written = 0;
        const bool sealed = olm::CZipUtil::CompressBySnappy(payload, compressed, written) &&
                            SealWithProtocolKey(compressed.data(), written, out);
        GiveBackIfLarge(compressed);
        return sealed;
    }
    return SealWithProtocolKey(payload.data(), payload.size(), out);
}

// The members of an envelope that come from the configuration, rendered once
// per thread while the context stays the same, so that a message writes only its
// own members (sequence, trace id, data, object id, type) around them. The bytes
// are those of writing each member in turn.
struct EnvelopeParts {
    std::string appVersion;
    std::string ip;
    std::string uuid;
    bool rendered = false;
    std::string head;        // {"app":..,"app_version":..,"ip":..,"seq":
    std::string afterSeq;    // ,"uuid":..,"version":"1.0","traceId":
    bool textIsValid = true; // the three texts are valid UTF-8
};

void AppendText(std::string& out, const std::string& text) {
    olm::SimpleJson::AppendString(out, text.data(), text.size());
}

// The envelope is written through a cursor into room sized once for it.
char* Put(char* at, const char* bytes, std::size_t length) {
    std::memcpy(at, bytes, length);
    return at + length;
}

char* Put(char* at, const std::string& text) {
    return Put(at, text.data(), text.size());
}

template <std::size_t N> char* PutLiteral(char* at, const char (&literal)[N]) {
    return Put(at, literal, N - 1);
}

char* PutText(char* at, const std::string& text) {
    return olm::SimpleJson::WriteString(at, text.data(), text.size());
}

bool PartsMatch(const EnvelopeParts& parts, const stEnvelopeContext& context) {
    return parts.rendered && parts.appVersion == context.strAppVersion &&
           parts.ip == context.strIdentityIp && parts.uuid == context.strMachineUuid;
}

const EnvelopeParts& PartsFor(const stEnvelopeContext& context) {
    thread_local EnvelopeParts parts;
    if (PartsMatch(parts, context)) {
        return parts;
    }
    parts.rendered = false; // until every part is written: an allocation may fail midway
    parts.appVersion = context.strAppVersion;
    parts.ip = context.strIdentityIp;
    parts.uuid = context.strMachineUuid;
    parts.head = "{\"app\":\"Morrowkit\",\"app_version\":";
    AppendText(parts.head, parts.appVersion);
    parts.head += ",\"ip\":";
    AppendText(parts.head, parts.ip);
    parts.head += ",\"seq\":";
    parts.afterSeq = ",\"uuid\":";
    AppendText(parts.afterSeq, parts.uuid);
    parts.afterSeq += ",\"version\":\"1.0\",\"traceId\":";
    parts.textIsValid = olm::CStringUtil::IsValidUtf8(parts.appVersion) &&
                        olm::CStringUtil::IsValidUtf8(parts.ip) &&
                        olm::CStringUtil::IsValidUtf8(parts.uuid);
    parts.rendered = true;
    return parts;
}

// The envelope up to the value of "data".
char* BeginEnvelope(const EnvelopeParts& parts, int32_t seq, const std::string& traceId, bool login,
                    char* at) {
    at = Put(at, parts.head);
    at = std::to_chars(at, at + kSeqDigits, seq).ptr;
    at = Put(at, parts.afterSeq);
    at = PutText(at, traceId);
    return login ? PutLiteral(at, ",\"safe_mode\":0,\"data\":")
                 : PutLiteral(at, ",\"safe_mode\":1,\"data\":");
}

// The members after "data", and the closing brace.
char* EndEnvelope(const std::string& objId, const std::string& type, char* at) {
    if (!objId.empty()) {
        at = PutLiteral(at, ",\"obj_id\":");
        at = PutText(at, objId);
    }
    at = PutLiteral(at, ",\"type\":");
    at = PutText(at, type);
    *at++ = '}';
    return at;
}

// The sealed payload as a JSON string: its Base64 alphabet needs no escaping.
char* PutBase64String(char* at, const olm::Bytes& bytes) {
    *at++ = '"';
    at += olm::CAlgorithmUtil::toBase64(bytes.data(), bytes.size(), at);
    *at++ = '"';
    return at;
}

// Whether every text member of a message envelope is valid UTF-8. Its keys and
// Base64 data are ASCII and escaping keeps text valid, so the envelope then
// needs no repair pass.
bool EnvelopeTextIsValid(const EnvelopeParts& parts, const std::string& traceId,
                         const std::string& objId, const std::string& type) {
    return parts.textIsValid && olm::CStringUtil::IsValidUtf8(traceId) &&
           olm::CStringUtil::IsValidUtf8(objId) && olm::CStringUtil::IsValidUtf8(type);
}

// Room for the longest envelope around `dataBytes` of data text (every text
// byte escaped), so that it is written through a cursor into one buffer.
std::size_t EnvelopeCapacity(const EnvelopeParts& parts, const std::string& traceId,
                             const std::string& objId, const std::string& type,
                             std::size_t dataBytes) {
    constexpr std::size_t kMembersAndNumbers = 80;
    using olm::SimpleJson;
    return kMembersAndNumbers + parts.head.size() + parts.afterSeq.size() +
           SimpleJson::MaxStringBytes(traceId.size()) + dataBytes +
           SimpleJson::MaxStringBytes(objId.size()) + SimpleJson::MaxStringBytes(type.size());
}

// DecryptData of `length` bytes of Base64 text at `text`.
bool OpenPayload(const char* text, std::size_t length, std::string& out) {
    if (length == 0) {
        return false;
    }
    // Decoded straight into the cipher's input type: no second copy of the body.
    olm::Bytes decoded(3 * (length / 4));
    std::size_t decodedBytes = 0;
    if (!olm::CAlgorithmUtil::fromBase64(text, length, decoded.data(), decodedBytes) ||
        decodedBytes == 0) {
        return false;
    }
    decoded.resize(decodedBytes);
    const std::string& key = ProtocolKey();
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    std::string plain;
    if (key.empty() || cipher == nullptr || !cipher->AesDecryptString(decoded, key, plain) ||
        plain.empty()) {
        OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "DecryptData Fail");
        return false;
    }
    olm::CStringUtil::MakeValidUtf8(plain);
    out.swap(plain);
    return true;
}

// The frame body around the envelope text of `length` bytes at `text`;
// `encrypted` is the caller's scratch for the ciphertext, so a caller that keeps
// it pays no allocation.
bool SealBodyInto(const char* text, std::size_t length, bool newMode, const std::string& defaultKey,
                  olm::Bytes& encrypted, std::string& body) {
    if (newMode) {
        WriteBase64(BytesOf(text), length, body);
        return true;
    }
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    if (cipher == nullptr ||
        !cipher->AesEncryptBytes(BytesOf(text), length, defaultKey, encrypted)) {
        return false;
    }
    WriteBase64(encrypted.data(), encrypted.size(), body);
    return true;
}

} // namespace

stEnvelopeContext CProtocol::CurrentEnvelopeContext() {
    // A missing configuration leaves its fields empty and bNewMode false, which selects the
    // classic path.
    stEnvelopeContext context;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetClientVersion(context.strAppVersion);
    }
    if (CNetWorkConfig* netConfig = CNetWorkConfig::GetInstance()) {
        netConfig->GetIdentityIp(context.strIdentityIp);
        netConfig->GetMachineUuid(context.strMachineUuid);
        context.strDefaultKey = netConfig->GetDefaultKey();
        context.bNewMode = netConfig->IsUseNewMode();
    }
    return context;
}

bool CProtocol::Serialize(std::string& type, const std::string& data, const std::string& traceId,
                          std::string& out, std::string objId) {
    if (type.empty() || data.empty()) {
        return false;
    }
    return SerializeWith(CurrentEnvelopeContext(), type, data, traceId, out, objId);
}

bool CProtocol::SerializeWith(const stEnvelopeContext& context, std::string& type,
                              const std::string& data, const std::string& traceId, std::string& out,
                              const std::string& objId) {
    if (type.empty() || data.empty()) {
        return false;
    }
    try {
        const int seq = CProtocolKey::GetInstance()->GetProtocolSeq();
        const bool login = type == kLoginType;
        std::string innerType;
        std::string loginData;
        thread_local olm::Bytes sealed;
        thread_local olm::Bytes encrypted;
        thread_local std::string envelope;
        struct GiveBack {
            ~GiveBack() {
                GiveBackIfLarge(sealed);
                GiveBackIfLarge(encrypted);
                GiveBackIfLarge(envelope);
            }
        } giveBack;
        sealed.clear();
        if (login) {
            if (!BuildLoginData(data, context.bNewMode, loginData)) {
                OLM_LOG(olm::OLM_LOG_FAIL, kLogSource, "tojson fail : %s",
                        olm::CStringUtil::EscapeForLog(type).c_str());
                return false;
            }
        } else if (!SealPayload(type, data, context.bNewMode, innerType, sealed)) {
            return false;
        }
        if (!innerType.empty()) {
            type = innerType;
        }
        const EnvelopeParts& parts = PartsFor(context);
        const std::size_t dataBytes =
            login ? loginData.size() : olm::CAlgorithmUtil::Base64Length(sealed.size()) + 2;
        std::string& text = envelope;
        // Grown, never shrunk, so that a message writes into room already there.
        const std::size_t capacity = EnvelopeCapacity(parts, traceId, objId, type, dataBytes);
        if (text.size() < capacity) {
            text.resize(capacity);
        }
        char* const begin = &text[0];
        char* at = BeginEnvelope(parts, seq, traceId, login, begin);
        if (login) {
            at = Put(at, loginData);
            at = EndEnvelope(std::string(), type, at); // a login never carries an object id
        } else {
            at = PutBase64String(at, sealed);
            at = EndEnvelope(objId, type, at);
        }
        const auto length = static_cast<std::size_t>(at - begin);
        // A login embeds its payload as it stands; other envelopes need the pass
        // only when one of their texts is ill-formed.
        if (login || !EnvelopeTextIsValid(parts, traceId, objId, type)) {
            std::string repaired(begin, length);
            olm::CStringUtil::MakeValidUtf8(repaired);
            return SealBodyInto(repaired.data(), repaired.size(), context.bNewMode,
                                context.strDefaultKey, encrypted, out);
        }
        return SealBodyInto(begin, length, context.bNewMode, context.strDefaultKey, encrypted, out);
    } catch (const std::exception&) {
        return false;
    }
}

bool CProtocol::Deserialize(const std::string& envelope, std::string& type, std::string& data) {
    if (envelope.empty()) {
        return false;
    }
    try {
        JsonAllocator allocator(kParseChunkBytes);
        JsonDocument doc(&allocator);
        if (!ParseObject(envelope, doc)) {
            return false;
        }
        const auto typeIt = doc.FindMember("type");
        if (typeIt != doc.MemberEnd() && typeIt->value.IsString()) {
            type.assign(typeIt->value.GetString(), typeIt->value.GetStringLength());
        }
        bool safe = true;
        const auto safeIt = doc.FindMember("safe_mode");
        if (safeIt != doc.MemberEnd()) {
            if (safeIt->value.IsInt64()) {
                safe = safeIt->value.GetInt64() == 1;
            } else if (safeIt->value.IsUint64()) {
                safe = false; // an integer above every int64 is not 1
            }
        }
        auto dataIt = doc.FindMember("data");
        if (dataIt == doc.MemberEnd() || dataIt->value.IsNull()) {
            return false;
        }
        const auto objIt = doc.FindMember("obj_id");
        const bool objectMessage = objIt != doc.MemberEnd() && objIt->value.IsString();
        if (objectMessage) {
            type += kObjIdSuffix;
        }

        JsonValue& value = dataIt->value;
        if (value.IsObject()) {
            if (objectMessage) {
                return WriteCompact(doc, data);
            }
            std::string written;
            if (!WriteCompact(value, written)) {
                return false;
            }
            if (safe) {
                return DecryptData(written, data);
            }
            data = written;
            return true;
        }
        if (!value.IsString()) {
            return false;
        }
        std::string payload;
        if (!safe) {
            payload.assign(value.GetString(), value.GetStringLength());
        } else {
            // Opened from the parsed text where it lies: no copy of the Base64.
            if (!OpenPayload(value.GetString(), value.GetStringLength(), payload)) {
                return false;
            }
            if (objectMessage) {
                value.SetString(payload.data(), static_cast<rapidjson::SizeType>(payload.size()),
                                doc.GetAllocator());
            }
        }
        if (objectMessage) {
            return WriteCompact(doc, data);
        }
        data.swap(payload);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CProtocol::SealBody(const std::string& envelope, bool newMode, const std::string& defaultKey,
                         std::string& body) {
    try {
        olm::Bytes encrypted;
        return SealBodyInto(envelope.data(), envelope.size(), newMode, defaultKey, encrypted, body);
    } catch (const std::exception&) {
        return false;
    }
}

bool CProtocol::OpenBody(const std::string& body, bool newMode, const std::string& defaultKey,
                         std::string& envelope, std::string* why) {
    const auto fail = [why](const char* step) {
        if (why != nullptr) {
            *why = step;
        }
        return false;
    };
    try {
        // Decoded straight into the cipher's input type: no second copy of the body.
        olm::Bytes decoded(3 * (body.size() / 4));
        std::size_t decodedBytes = 0;
        if (!olm::CAlgorithmUtil::fromBase64(body.data(), body.size(), decoded.data(),
                                             decodedBytes) ||
            decodedBytes == 0) {
            return fail("body is not Base64");
        }
        decoded.resize(decodedBytes);
        if (newMode) {
            envelope.assign(decoded.begin(), decoded.end());
            return true;
        }
        olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
        std::string plain;
        if (cipher == nullptr || !cipher->AesDecryptString(decoded, defaultKey, plain) ||
            plain.empty()) {
            return fail("body does not decrypt under the default key");
        }
        envelope.swap(plain);
        return true;
    } catch (const std::exception&) {
        return fail("body does not decrypt under the default key");
    }
}

bool CProtocol::SerializeIpcMsg(const std::string& type, const std::string& data,
                                std::string& out) {
    if (type.empty() || data.empty()) {
        return false;
    }
    try {
        // Both parts are written as JSON strings, so a payload that is itself JSON is escaped:
        // type "A" and data {"x":1} give {"type":"A","data":"{\"x\":1}"}. The receiver has to
        // parse data a second time to read it.
        rapidjson::Document doc(rapidjson::kObjectType);
        auto& allocator = doc.GetAllocator();
        doc.AddMember(
            "type",
            rapidjson::Value(type.data(), static_cast<rapidjson::SizeType>(type.size()), allocator),
            allocator);
        doc.AddMember(
            "data",
            rapidjson::Value(data.data(), static_cast<rapidjson::SizeType>(data.size()), allocator),
            allocator);
        rapidjson::StringBuffer buffer(nullptr, kWriteBufferBytes);
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        if (!doc.Accept(writer)) {
            return false;
        }
        out.assign(buffer.GetString(), buffer.GetSize());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CProtocol::EncryptData(const std::string& plaintext, std::string& out) {
    olm::Bytes encrypted;
    if (!SealWithProtocolKey(plaintext.data(), plaintext.size(), encrypted)) {
        return false;
    }
    out = olm::CAlgorithmUtil::toBase64(encrypted);
    return true;
}

bool CProtocol::DecryptData(const std::string& ciphertext, std::string& out) {
    return OpenPayload(ciphertext.data(), ciphertext.size(), out);
}
// The envelope cipher is the runtime's AES-256-ECB; these keep its rules (empty
// input or a short key refused) and leave `out` alone on failure.
bool CProtocol::aesEncrypt(const std::string& plaintext, const std::vector<unsigned char>& key,
                           std::vector<unsigned char>& out) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    olm::Bytes result;
    if (cipher == nullptr ||
        !cipher->AesEncryptString(plaintext, std::string(key.begin(), key.end()), result)) {
        return false;
    }
    out.swap(result);
    return true;
}

// Takes raw cipher bytes, not Base64, so the caller decodes first; this is the reverse of
// aesEncrypt, whose output SerializeWith encodes itself.
bool CProtocol::aesDecrypt(const std::string& ciphertext, const std::vector<unsigned char>& key,
                           std::vector<unsigned char>& out) {
    olm::IOpensslInterface* cipher = olm::GetOpensslInterface();
    olm::Bytes result;
    if (cipher == nullptr ||
        !cipher->AesDecrypt(olm::Bytes(ciphertext.begin(), ciphertext.end()), key, result)) {
        return false;
    }
    out.swap(result);
    return true;
}

// A text search, not a parse: it looks for a quoted "type" key followed by a colon and a quoted
// value. In {"type":"T_MSG_A"} the key is at 1, the colon at 7, the opening quote at 8 and the
// closing one at 16, so substr(9, 7) gives T_MSG_A. An empty result means no inner type.
std::string CProtocol::ScanInnerType(const std::string& text) {
    static const std::string kTypeKey = "\"type\"";
    std::size_t p = 0;
    for (int pass = 0; pass < kTypeScanPasses; ++pass) {
        const std::size_t key = text.find(kTypeKey, p);
        if (key == std::string::npos) {
            return "";
        }
        p = SkipSpace(text, key + kTypeKey.size());
        if (p >= text.size()) {
            return "";
        }
        // Here "type" was a value, not a key. p is already past it, so the next pass moves on, but
        // the pass is used up.
        if (text[p] != ':') {
            continue;
        }
        p = SkipSpace(text, p + 1);
        if (p >= text.size()) {
            return "";
        }
        if (text[p] != '"') {
            continue;
        }
        const std::size_t closing = text.find('"', p + 1);
        if (closing == std::string::npos) {
            return "";
        }
        std::string candidate = text.substr(p + 1, closing - p - 1);
        if (StartsWithNoCase(candidate, kTypePrefix)) {
            return candidate;
        }
        p = closing;
    }
    // Four values without the prefix: the message keeps its own type.
    return "";
}

// Cuts out the value of the second "data" key by position. In {"data":{"data":{"a":1}}} two braces
// open before that key; from the end, the first closing brace lowers the count to 1 and the next
// one marks the cut, giving {"a":1}. The nested data must be the last member of its object, since
// everything up to that brace is returned.
std::string CProtocol::ExtractNestedData(const std::string& text) {
    const std::size_t n = text.size();
    std::size_t cursor = 0;
    long braces = 0;
    int dataKeys = 0;
    while (cursor + 6 < n) {
        if (text[cursor] == '{') {
            ++braces;
            ++cursor;
        } else if (IsDataKeyAt(text, cursor)) {
            cursor += 6;
            // Stopping at the second key keeps braces inside its value out of the count.
            if (++dataKeys == 2) {
                break;
            }
        } else {
            ++cursor;
        }
    }
    if (dataKeys < 2) {
        return "";
    }
    cursor = SkipSpace(text, cursor);
    if (cursor >= n || text[cursor] != ':') {
        return "";
    }
    const std::size_t valueStart = SkipSpace(text, cursor + 1);
    if (valueStart >= n) {
        return "";
    }
    // The closing brace that balances the braces opened before the second key,
    // counted from the end; the first character is never examined.
    for (std::size_t j = n - 1; j >= 1; --j) {
        if (text[j] != '}') {
            continue;
        }
        if (braces == 1) {
            // The test keeps the unsigned length from wrapping when the brace lies at or before
            // the value.
            return j > valueStart ? text.substr(valueStart, j - valueStart) : "";
        }
        // With no opening brace before the key the count falls below zero, never equals 1, and the
        // scan ends with an empty result.
        --braces;
    }
    return "";
}
