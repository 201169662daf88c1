/*
 * Keeps the TCP and HTTP server domain lists, each with a default, plus two switches, all under
 * one mutex. A list that was set wins over its default and can afterwards only be replaced, since
 * the setters refuse an empty one. Constructing the object also registers a callback through which
 * the HTTP code asks for the current list.
 */
#include "host/GlobalDomainConfig.h"

#include "common/Singleton.h"
#include "olm/HttpInstance.h"

namespace {

// Looks the object up through the singleton at each call, so the newest list is used; without an
// instance the list stays empty.
void ProvideHttpDomains(std::vector<std::string>& domains) {
    domains.clear();
    if (CGlobalDomainConfig* config = CSingleton<CGlobalDomainConfig>::GetInstance()) {
        config->GetHttpSrvDomain(domains, true);
    }
}

} // namespace

CGlobalDomainConfig::CGlobalDomainConfig() {
    olm::SetHttpDomainProvider(&ProvideHttpDomains);
}

bool CGlobalDomainConfig::GetTcpSrvDomain(std::vector<std::string>& out, bool /*flag*/) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    // The flag, not the list's size, picks the source. The result is empty only when nothing was
    // set and the default is empty.
    out = m_tcpSet ? m_tcp : m_defaultTcp;
    return !out.empty();
}

bool CGlobalDomainConfig::GetHttpSrvDomain(std::vector<std::string>& out, bool /*flag*/) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    out = m_httpSet ? m_http : m_defaultHttp;
    return !out.empty();
}

bool CGlobalDomainConfig::SetTcpSrvDomain(const std::vector<std::string>& domains,
                                          SetDomainType /*type*/) {
    // Refusing an empty list keeps the earlier one in force.
    if (domains.empty()) {
        return false;
    }
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_tcp = domains;
    m_tcpSet = true;
    return true;
}

bool CGlobalDomainConfig::SetHttpSrvDomain(const std::vector<std::string>& domains,
                                           SetDomainType /*type*/) {
    if (domains.empty()) {
        return false;
    }
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_http = domains;
    m_httpSet = true;
    return true;
}

// Replaces both defaults, even with empty lists, but changes nothing for a list that was already
// set.
void CGlobalDomainConfig::SetDefaultSrvDomain(const std::vector<std::string>& tcp,
                                              const std::vector<std::string>& http) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_defaultTcp = tcp;
    m_defaultHttp = http;
}

bool CGlobalDomainConfig::IsDisableModifyDomain() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_disableModify;
}

void CGlobalDomainConfig::SetDisableModifyDomain(bool disable) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_disableModify = disable;
}

bool CGlobalDomainConfig::IsDisableCert() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_disableCert;
}

void CGlobalDomainConfig::SetDisableCert(bool disable) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    m_disableCert = disable;
}
