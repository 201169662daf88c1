#pragma once

#include <string>

// Region domains and the shared "domaincfg.ini"; the steps of the uuid request
// that use them are members of CVerifyUuid.

// A host or host:port whose host is letters, digits and hyphens in dot-separated
// labels, or an IP address (an IPv6 one in brackets before a port); at most 253
// bytes.
bool IsPlainDomain(const std::string& domain);
// Sets the line "key=value" of "domaincfg.ini"; see the domain configuration rules.
bool UpdateDomainCfg(const std::string& key, const std::string& value, bool& written,
                     bool addWhenMissing);
// The lock of "domaincfg.ini" (tests hold it to play a concurrent update).
void LockDomainCfgForTest(bool lock);
