/*
 * Answers metadata requests for one configured cloud. Handle tries the maker's paths first and
 * then the vendor's, and a false result means that neither serves the path. A true result means
 * the response is filled, whether with a value or with a refusal whose reason also goes into the
 * error. The tokens and the instance ID are fixed in the constructor and only read afterwards, so
 * a token handed out by one request is recognised in later ones.
 */
#include "CloudMetadata.h"

#include <openssl/rand.h>

#include "olm/AlgorithmUtil.h"
#include "protocol/RapidJson.h"

namespace {

const char kTokenPath[] = "/latest/api/token";
const char kAwsTtlHeader[] = "x-aws-ec2-metadata-token-ttl-seconds";
const char kAwsTokenHeader[] = "x-aws-ec2-metadata-token";
const char kMakerTtlHeader[] = "x-orvcld-zvm-metadata-token-ttl-seconds";
const char kMakerTokenHeader[] = "x-orvcld-zvm-metadata-token";
const char kAzureQuery[] = "api-version=2021-12-13&format=text";

const char* const kClouds[] = {"huawei", "aws", "tencent", "volcengine", "azure", "google", "zvm"};

std::string NewToken() {
    // 24 bytes encode to exactly 32 Base64 characters, with no padding at the end.
    unsigned char bytes[24];
    return RAND_bytes(bytes, sizeof(bytes)) == 1
               ? olm::CAlgorithmUtil::toBase64(
                     std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)))
               : std::string("refserver-token");
}

// A refusal: the status, and the reason both as the body and in the record.
bool Refuse(int status, const std::string& reason, stHttpResponse& response, std::string& error) {
    response = stHttpResponse::Text(status, reason + "\n");
    error = reason;
    // True says that the path was handled, not that the request succeeded. The handlers pass it
    // straight on, so a refused request is not offered to the next one.
    return true;
}

bool Answer(const std::string& body, stHttpResponse& response) {
    response = stHttpResponse::Text(200, body);
    return true;
}

// A GET-only path: false (and a 405) for any other method.
bool IsGet(const stHttpRequest& request, stHttpResponse& response, std::string& error) {
    if (request.strMethod == "GET") {
        return true;
    }
    Refuse(405, request.strPath + " takes GET only", response, error);
    return false;
}

// Everything after the first '?', or an empty string without one: "/a?x=1&y=2" gives "x=1&y=2".
std::string Query(const stHttpRequest& request) {
    const std::size_t mark = request.strTarget.find('?');
    return mark == std::string::npos ? std::string() : request.strTarget.substr(mark + 1);
}

} // namespace

bool CCloudMetadata::IsKnownCloud(const std::string& name) {
    for (const char* cloud : kClouds) {
        if (name == cloud) {
            return true;
        }
    }
    return false;
}

bool CCloudMetadata::IsKnownAwsTokenMode(const std::string& mode) {
    return mode == "required" || mode == "optional" || mode == "empty";
}

CCloudMetadata::CCloudMetadata(const stOptions& options)
    : m_options(options), m_strAwsToken(NewToken()), m_strMakerToken(NewToken()) {
    // A configured ID wins. The huawei default has the form of a UUID because it is served in the
    // "uuid" field of a JSON document, while the other vendors return theirs as plain text.
    m_strInstanceId = !options.strInstanceId.empty() ? options.strInstanceId
                      : options.strCloud == "huawei" ? "5d1e6a6c-3b8f-4f55-9c1e-2a7b8c9d0e1f"
                                                     : "i-0refserver00001";
}

bool CCloudMetadata::Handle(const stHttpRequest& request, stHttpResponse& response,
                            std::string& error) const {
    // Without a cloud nothing is served, the maker's paths included.
    if (m_options.strCloud.empty()) {
        return false;
    }
    // The token path is shared by AWS and the maker: the header asking for the
    // token tells which one is asked.
    return HandleMaker(request, response, error) || HandleVendor(request, response, error);
}

bool CCloudMetadata::HandleMaker(const stHttpRequest& request, stHttpResponse& response,
                                 std::string& error) const {
    const std::string& path = request.strPath;
    // Only the presence of the maker's TTL header is tested, not its value. Without that header
    // the path falls through to false below, which lets the AWS handler take the same path.
    if (path == kTokenPath && request.HasHeader(kMakerTtlHeader)) {
        if (request.strMethod != "PUT") {
            return Refuse(405, "the token is asked with PUT", response, error);
        }
        return Answer(m_strMakerToken, response);
    }
    if (path != "/latest/meta-data/serial-number" && path != "/2016-01-01/global-config") {
        return false;
    }
    if (!IsGet(request, response, error)) {
        // IsGet has already filled in the 405, so the request counts as handled.
        return true;
    }
    // With a token it must be ours; without one it is the plain (first-version) read.
    if (request.HasHeader(kMakerTokenHeader) &&
        request.Header(kMakerTokenHeader) != m_strMakerToken) {
        // Reached only when a token was sent and differs from ours; a request without the header
        // goes on to the answer.
        return Refuse(401, "unknown metadata token", response, error);
    }
    if (path == "/latest/meta-data/serial-number") {
        return Answer(m_options.strSerial, response);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("tarvo");
    writer.StartObject();
    writer.Key("intranet-domain");
    writer.String(m_options.strRootDomain.c_str());
    writer.EndObject();
    writer.EndObject();
    response = stHttpResponse::Json(buffer.GetString());
    return true;
}

bool CCloudMetadata::HandleVendor(const stHttpRequest& request, stHttpResponse& response,
                                  std::string& error) const {
    const std::string& cloud = m_options.strCloud;
    const std::string& path = request.strPath;
    if (cloud == "aws") {
        return HandleAws(request, response, error);
    }
    // Each vendor's path counts only under its own name, so the tencent path asked with cloud
    // "azure" is not served. "zvm" has no entry here, which leaves it with the maker's paths
    // alone.
    const bool served = (cloud == "huawei" && path == "/openstack/latest/meta_data.json") ||
                        (cloud == "tencent" && path == "/latest/meta-data/instance-id") ||
                        (cloud == "volcengine" && path == "/latest/instance_id") ||
                        (cloud == "azure" && path == "/metadata/instance/compute/vmId") ||
                        (cloud == "google" && path == "/computeMetadata/v1/instance/id");
    if (!served || !IsGet(request, response, error)) {
        // Covers two cases with one value: a path that is not served gives false, and a served
        // path asked with another method gives true, with the 405 already filled in.
        return served;
    }
    if (cloud == "huawei") {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("uuid");
        writer.String(m_strInstanceId.c_str());
        writer.Key("name");
        writer.String("refserver-instance");
        writer.EndObject();
        response = stHttpResponse::Json(buffer.GetString());
        return true;
    }
    if (cloud == "azure") {
        // The whole query is compared as text, so the same two parameters in the other order are
        // refused as well.
        if (Query(request) != kAzureQuery) {
            return Refuse(400, std::string("the query must be ") + kAzureQuery, response, error);
        }
        if (request.Header("metadata") != "true") {
            return Refuse(400, "the header Metadata:true is missing", response, error);
        }
    }
    if (cloud == "google" && request.Header("metadata-flavor") != "Google") {
        return Refuse(403, "the header Metadata-Flavor: Google is missing", response, error);
    }
    // The tencent and volcengine paths come here with no further check; azure and google only
    // after their header checks above.
    return Answer(m_strInstanceId, response);
}

bool CCloudMetadata::HandleAws(const stHttpRequest& request, stHttpResponse& response,
                               std::string& error) const {
    const std::string& path = request.strPath;
    // The maker's handler runs first, so a token request that carries the maker's TTL header does
    // not get here, even with cloud "aws".
    if (path == kTokenPath) {
        if (request.strMethod != "PUT") {
            return Refuse(405, "the token is asked with PUT", response, error);
        }
        if (!request.HasHeader(kAwsTtlHeader)) {
            return Refuse(400, std::string("the header ") + kAwsTtlHeader + " is missing", response,
                          error);
        }
        // In "empty" mode the request succeeds with status 200 and no body, so the caller gets an
        // answer but no token to use.
        return Answer(m_options.strAwsToken == "empty" ? std::string() : m_strAwsToken, response);
    }
    if (path != "/latest/meta-data/instance-id") {
        return false;
    }
    if (!IsGet(request, response, error)) {
        return true;
    }
    // A token that is sent has to match in every mode, so a wrong one is refused even under
    // "optional".
    if (request.HasHeader(kAwsTokenHeader)) {
        return request.Header(kAwsTokenHeader) == m_strAwsToken
                   ? Answer(m_strInstanceId, response)
                   : Refuse(401, "unknown session token", response, error);
    }
    // Only "optional" lets a read without a token through; "required" and "empty" both end in a
    // 401.
    return m_options.strAwsToken == "optional"
               ? Answer(m_strInstanceId, response)
               : Refuse(401, "a session token is required", response, error);
}
