#pragma once

#include <string>

#include "HttpRequest.h"
#include "HttpResponse.h"

// The instance metadata services of the clouds, as far as the agent asks them,
// and the maker's own metadata service. One vendor at a time (--cloud NAME: its
// paths overlap with other vendors'); the maker's service is served with every
// NAME, and alone with "zvm". Tokens are made once per run.
class CCloudMetadata {
  public:
    struct stOptions {
        std::string strCloud;      // huawei, aws, tencent, volcengine, azure, google or zvm
        std::string strInstanceId; // "": a default per vendor
        std::string strAwsToken = "required"; // required, optional or empty
        std::string strSerial = "REFSERVER-SN-0001";
        std::string strRootDomain; // the maker's "intranet-domain"
    };

    static bool IsKnownCloud(const std::string& name);
    static bool IsKnownAwsTokenMode(const std::string& mode);

    explicit CCloudMetadata(const stOptions& options);

    // True when the request is for a metadata path this server serves; the
    // response (and, for a refused request, the error) is then filled.
    bool Handle(const stHttpRequest& request, stHttpResponse& response, std::string& error) const;

    const std::string& InstanceId() const { return m_strInstanceId; }

  private:
    bool HandleMaker(const stHttpRequest& request, stHttpResponse& response,
                     std::string& error) const;
    bool HandleVendor(const stHttpRequest& request, stHttpResponse& response,
                      std::string& error) const;
    bool HandleAws(const stHttpRequest& request, stHttpResponse& response,
                   std::string& error) const;

    stOptions m_options;
    std::string m_strInstanceId;
    std::string m_strAwsToken;
    std::string m_strMakerToken;
};
