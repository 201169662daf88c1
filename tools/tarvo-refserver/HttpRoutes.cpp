#include "HttpRoutes.h"

#include <fstream>

#include "RootCertificate.h"
#include "ServerKey.h"
#include "UuidRequest.h"
#include "UuidStore.h"
#include "olm/AlgorithmUtil.h"
#include "protocol/RapidJson.h"

namespace {

const char kDescriptorPath[] = "/download/conf/tarvoMetaInfo.cfg";
const char kUuidPath[] = "/uuidRequest";
const char kDigestPath[] = "/download/cert/root.md5";
const char kCertificatePath[] = "/download/cert/root";

// Puts the same reason in the exchange and, with a newline, in the body, so the log and the client
// agree. It overwrites an error set earlier.
stHttpResponse Refuse(int status, const std::string& reason, stHttpExchange& exchange) {
    exchange.strError = reason;
    return stHttpResponse::Text(status, reason + "\n");
}

} // namespace

// Only the config is held by value. The key, root, store and metadata objects are kept as
// references and must outlive the routes.
CHttpRoutes::CHttpRoutes(stConfig config, const CServerKey& key, const CRootCertificate& root,
                         CUuidStore& uuids, const CCloudMetadata& cloud)
    : m_config(std::move(config)), m_key(key), m_root(root), m_uuids(uuids), m_cloud(cloud) {}

stHttpResponse CHttpRoutes::Handle(stHttpExchange& exchange) const {
    const stHttpRequest& request = exchange.request;
    if (request.strPath == kDescriptorPath) {
        return Descriptors(exchange);
    }
    stHttpResponse response;
    // The metadata services get the request before the remaining paths; true means they have
    // filled in the response, and the search ends.
    if (m_cloud.Handle(request, response, exchange.strError)) {
        return response;
    }
    if (request.strPath == kUuidPath) {
        return UuidRequest(exchange);
    }
    if (request.strPath == kDigestPath) {
        return RootDigest(exchange);
    }
    if (request.strPath == kCertificatePath) {
        if (request.strMethod != "GET") {
            return Refuse(405, "GET only", exchange);
        }
        response = stHttpResponse::Text(200, m_root.RootPem());
        response.strContentType = "application/x-pem-file";
        return response;
    }
    return Refuse(404, "no such path", exchange);
}

// DIR/descriptors.json as the agent decrypts it: Base64 of AES-256-GCM under
// the default key followed by one NUL (the cipher takes its first 32 bytes).
stHttpResponse CHttpRoutes::Descriptors(stHttpExchange& exchange) const {
    if (exchange.request.strMethod != "GET") {
        return Refuse(405, "GET only", exchange);
    }
    std::ifstream file(m_config.strDir + "/descriptors.json", std::ios::binary);
    if (!file) {
        return Refuse(404, "no descriptors.json in the server's directory", exchange);
    }
    // One byte more than the limit is asked for, so an oversized file is noticed without reading
    // it whole: 1048576 bytes pass, while a read of 1048577 is refused below.
    std::string text(kMaxDescriptorBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::string sealed;
    if (text.size() > kMaxDescriptorBytes) {
        return Refuse(500, "descriptors.json is larger than 1 MiB", exchange);
    }
    if (!olm::CAlgorithmUtil::xxAesEncrypt(m_config.strDefaultKey + std::string(1, '\0'), text,
                                           sealed)) {
        return Refuse(500, "cannot encrypt the descriptors", exchange);
    }
    return stHttpResponse::Text(200, olm::CAlgorithmUtil::toBase64(sealed));
}

stHttpResponse CHttpRoutes::UuidRequest(stHttpExchange& exchange) const {
    if (exchange.request.strMethod != "POST") {
        return Refuse(405, "POST only", exchange);
    }
    stUuidDocument document;
    std::string error;
    const bool opened = CUuidRequest::Open(m_key, exchange.request.strBody, document, error);
    exchange.bHasDocument = !document.strText.empty();
    exchange.strDocument = document.strText;
    if (!opened) {
        return Refuse(400, error, exchange);
    }
    if (m_config.pKeyLog != nullptr) {
        // Only for tests that look for the keys where they must not be.
        m_config.pKeyLog->Append("{\"message_key\":\"" +
                                 olm::CAlgorithmUtil::toHex(document.strMessageKey) + "\"}");
    }
    exchange.strError = document.strProblem;
    const std::string machine = !document.strBiosUuid.empty()     ? document.strBiosUuid
                                : !document.strCustomUuid.empty() ? document.strCustomUuid
                                                                  : document.strMachineName;
    // Without a BIOS uuid the agent names itself by the uuid it was given last:
    // that one stays its uuid, instead of becoming the key of a new one.
    const bool keepsItsUuid =
        document.strBiosUuid.empty() && m_uuids.IsAssigned(document.strCustomUuid);
    const std::string uuid = keepsItsUuid      ? document.strCustomUuid
                             : machine.empty() ? std::string()
                                               : m_uuids.Assign(machine);
    if (uuid.empty()) {
        return Refuse(500,
                      machine.empty() ? "the document names no machine" : "cannot assign a uuid",
                      exchange);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("result");
    writer.StartObject();
    writer.Key("uuid");
    writer.String(uuid.c_str());
    if (m_config.bRegionUpdate) {
        writer.Key("tarvo_update_domain");
        writer.String(m_config.strRegionUpdate.c_str());
    }
    if (m_config.bRegionServer) {
        writer.Key("tarvo_server_domain");
        writer.String(m_config.strRegionServer.c_str());
    }
    writer.EndObject();
    writer.EndObject();
    return stHttpResponse::Json(buffer.GetString());
}

// The MD5 of the root certificate in lower-case hexadecimal, sealed by the
// server's private key (raw PKCS#1 v1.5 type 1), in Base64.
stHttpResponse CHttpRoutes::RootDigest(stHttpExchange& exchange) const {
    if (exchange.request.strMethod != "GET") {
        return Refuse(405, "GET only", exchange);
    }
    // The digest covers the same PEM text that the certificate path serves, so a change to one
    // must reach the other. What gets sealed is the 32 hexadecimal characters, not the 16 raw
    // digest bytes.
    const std::string hex =
        olm::CAlgorithmUtil::toHex(olm::CAlgorithmUtil::GetBufferMD5(m_root.RootPem()));
    CServerKey::Bytes sealed;
    if (hex.empty() || !m_key.SealForModule(CServerKey::Bytes(hex.begin(), hex.end()), sealed)) {
        return Refuse(500, "cannot seal the digest", exchange);
    }
    return stHttpResponse::Text(200, olm::CAlgorithmUtil::toBase64(sealed));
}
