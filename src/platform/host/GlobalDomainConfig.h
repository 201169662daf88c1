#pragma once

#include <string>
#include <vector>

#include "common/Export.h"
#include "olm/PlainMutexUtil.h"

using SetDomainType = int;

// Server domains shared by every agent component (CSingleton<CGlobalDomainConfig>).
// SetDefaultSrvDomain sets the defaults; the setters replace the current lists.
// Creating it installs the runtime's HTTP domain provider, which reads the
// current HTTP list of the singleton.
class OLM_API CGlobalDomainConfig {
  public:
    CGlobalDomainConfig();
    virtual ~CGlobalDomainConfig() = default;
    // The current lists in preference order (the defaults until a setter ran);
    // false when the list is empty. The flag is not used.
    virtual bool GetTcpSrvDomain(std::vector<std::string>& out, bool flag);
    virtual bool GetHttpSrvDomain(std::vector<std::string>& out, bool flag);
    // An empty list is refused (false): the agent would be left with no server.
    virtual bool SetTcpSrvDomain(const std::vector<std::string>& domains, SetDomainType type);
    virtual bool SetHttpSrvDomain(const std::vector<std::string>& domains, SetDomainType type);
    virtual void SetDefaultSrvDomain(const std::vector<std::string>& tcp,
                                     const std::vector<std::string>& http);
    virtual bool IsDisableModifyDomain();
    virtual void SetDisableModifyDomain(bool disable);
    virtual bool IsDisableCert();
    virtual void SetDisableCert(bool disable);

  private:
    olm::CPlainMutexUtil m_mutex;
    std::vector<std::string> m_defaultTcp GUARDED_BY(m_mutex);
    std::vector<std::string> m_defaultHttp GUARDED_BY(m_mutex);
    std::vector<std::string> m_tcp GUARDED_BY(m_mutex);
    std::vector<std::string> m_http GUARDED_BY(m_mutex);
    bool m_tcpSet GUARDED_BY(m_mutex) = false;
    bool m_httpSet GUARDED_BY(m_mutex) = false;
    bool m_disableModify GUARDED_BY(m_mutex) = false;
    bool m_disableCert GUARDED_BY(m_mutex) = false;
};
