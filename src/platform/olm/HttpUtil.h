#pragma once

#include <string>
#include <vector>

#include "common/Export.h"

namespace olm {

// Request and response record of CHttpUtil.
struct OLM_API HttpUtilInfo {
    int nConnectTimeout = 10000; // first time limit
    int nTimeout = 30000;        // second time limit (whole transfer)
    int nReserved1 = -1;
    int nReserved2 = -1;
    int nFlags = 0;
    std::string strUrl;
    std::string strReserved1;
    std::string strReserved2;
    std::string strBody; // request body
    std::string strReserved3;
    std::vector<std::string> vecHeaders; // complete header lines, sent in order
    std::string strResponse;             // response body
    int nHttpCode = -1;                  // HTTP status code
    int nCurlCode = -1;                  // transfer result code (libcurl's CURLcode)
    int nReserved4 = -1;

    HttpUtilInfo();
    HttpUtilInfo(const std::string& url, int timeout, const std::string& a, const std::string& b);
    void Init();
};

// A plain HTTP client. Time limits below 1000 are seconds, from 1000 up
// milliseconds. Success: the transfer completed and the status is 2xx.
// Methods are virtual so that tests can install a fake as the singleton.
class OLM_API CHttpUtil {
  public:
    virtual ~CHttpUtil() = default;
    virtual bool Get(HttpUtilInfo& info);
    virtual bool Post(HttpUtilInfo& info);
    virtual bool Put(HttpUtilInfo& info);
    // Certificate authority file for https (empty: the system trust store).
    void SetCaFile(const std::string& path) { m_caFile = path; }

  private:
    bool Perform(HttpUtilInfo& info, const char* method);
    std::string m_caFile;
};

// False when libcurl ("libcurl.so.4", loaded on first use) cannot be loaded:
// every request then fails before it starts (nCurlCode -1).
OLM_API bool HttpLibraryLoads();

// Converts a time limit argument to milliseconds (below 1000: seconds).
OLM_API long HttpTimeLimitMs(int limit);

} // namespace olm
