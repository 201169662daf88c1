#pragma once

#include <string>

#include "CloudMetadata.h"
#include "HttpExchange.h"
#include "HttpResponse.h"
#include "JsonLineLog.h"

class CServerKey;
class CRootCertificate;
class CUuidStore;

// What the HTTP side answers, by path, in this order: the descriptor list
// (/download/conf/tarvoMetaInfo.cfg), the metadata services (with --cloud),
// the uuid request (/uuidRequest), the root certificate's sealed digest
// (/download/cert/root.md5) and the certificate itself (/download/cert/root).
// The same on http and https. Safe for concurrent callers.
class CHttpRoutes {
  public:
    struct stConfig {
        std::string strDir;
        std::string strDefaultKey;
        bool bRegionUpdate = false; // answer "tarvo_update_domain"
        std::string strRegionUpdate;
        bool bRegionServer = false; // answer "tarvo_server_domain"
        std::string strRegionServer;
        CJsonLineLog* pKeyLog = nullptr; // with --record-keys only
    };

    static constexpr std::size_t kMaxDescriptorBytes = 1024 * 1024;

    CHttpRoutes(stConfig config, const CServerKey& key, const CRootCertificate& root,
                CUuidStore& uuids, const CCloudMetadata& cloud);

    stHttpResponse Handle(stHttpExchange& exchange) const;

  private:
    stHttpResponse Descriptors(stHttpExchange& exchange) const;
    stHttpResponse UuidRequest(stHttpExchange& exchange) const;
    stHttpResponse RootDigest(stHttpExchange& exchange) const;

    stConfig m_config;
    const CServerKey& m_key;
    const CRootCertificate& m_root;
    CUuidStore& m_uuids;
    const CCloudMetadata& m_cloud;
};
